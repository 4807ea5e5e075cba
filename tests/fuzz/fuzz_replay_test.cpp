// Replays, through the fuzz targets' own entry functions, every input kept under
// tests/fixtures/fuzz/<target>/ (each once crashed its parser), plus a table of hand-made hostile
// inputs per target, so that the normal build catches a returning fault without clang.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_targets.h"

namespace papyrel::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path kept_inputs_dir() { return fs::path(PAPYREL_SOURCE_DIR) / "tests" / "fixtures" / "fuzz"; }

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(FuzzEntry entry, const std::string& input) {
  return entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

FuzzEntry entry_of(std::string_view name) {
  for (const auto& target : kFuzzTargets)
    if (target.name == name) return target.entry;
  return nullptr;
}

TEST(FuzzReplay, EveryKeptInputRunsThroughItsTarget) {
  const fs::path root = kept_inputs_dir();
  if (!fs::exists(root)) GTEST_SKIP() << "no kept fuzz inputs";
  std::size_t replayed = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    const std::string name = folder.path().filename().string();
    const FuzzEntry entry = entry_of(name);
    ASSERT_NE(entry, nullptr) << "a folder of kept inputs names no fuzz target: " << name;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      if (!file.is_regular_file()) continue;
      SCOPED_TRACE(file.path().string());
      EXPECT_EQ(run(entry, read_bytes(file.path())), 0);
      ++replayed;
    }
  }
  std::cerr << "replayed " << replayed << " kept fuzz input(s)\n";
}

// Inputs a hostile peer or file could carry, for each target: empty, truncated, deeply nested,
// invalid UTF-8, NUL bytes, absurd numbers.
TEST(FuzzReplay, HandMadeHostileInputsRunThroughEveryTarget) {
  const std::string deep_json = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_xml = [] {
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "<m:e>";
    return s;
  }();
  const std::vector<std::string> common = {
      "", std::string(1, '\0'), "\xff\xfe\xfd", "\xc3", std::string("a\0b", 3), deep_json, deep_xml,
      std::string(70000, 'x'), "1e999999", "-", "\\", "\\\\\\", "{", "<", "<?xml version=\"1.0\"?>",
      "<!DOCTYPE a [<!ENTITY b \"c\">]><a>&b;</a>", "data: {\"choices\":[{\"delta\":{\"content\":\"\xc3\"}}]}\n"};
  const std::map<std::string_view, std::vector<std::string>> own = {
      {"fuzz_serve_line",
       {R"({"id":1,"cmd":"greet","args":{"name":"x"}})", "{\"id\":1e400}\n{\"id\":2,\"cmd\":\"x\"}\n",
        R"({"id":[],"cmd":{},"args":[])", std::string(300, '\n')}},
      {"fuzz_docx_reader", {"PK\x03\x04", std::string("PK\x05\x06", 4) + std::string(18, '\0')}},
      {"fuzz_omml_to_latex",
       {R"(<m:oMath xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math"><m:f><m:num/></m:f><m:nary><m:naryPr><m:chr m:val=""/></m:naryPr></m:nary><m:d><m:dPr><m:begChr m:val="&#0;"/></m:dPr></m:d></m:oMath>)"}},
      {"fuzz_mathml_to_latex",
       {R"(<math xmlns="http://www.w3.org/1998/Math/MathML"><mfrac><mi/></mfrac><msubsup/><mo>&#xFFFF;</mo><mtable><mtr/></mtable></math>)"}},
      {"fuzz_latex_omml", {"\\frac{", "\\sqrt[", "\\begin{matrix}&&\\\\", "x^{^{^{", "\\left(\\right", "\\operatorname"}},
      {"fuzz_latex_sanitize", {"\\begin{document}\\end{", "$$\\[", "\\verb", "%\\n\\input{/etc/passwd}", "\\def\\a{\\a}\\a"}},
      {"fuzz_latex_repair", {"\\documentclass{", "\\usepackage[", "\\begin{figure}\\includegraphics{", "\\\\\\"}},
      {"fuzz_image_decode",
       {std::string("\x89PNG\r\n\x1a\n", 8), "\xff\xd8\xff", "GIF89a", "BM", "II*\0", "MM\0*", "RIFF\0\0\0\0WEBP"}},
      {"fuzz_url_parse",
       {"http://[::1]/", "https://0x7f.1/", "http://example.com:99999", "http://%2e%2e/", "HTTP://A.B/../../c?d#e",
        "http://xn--/", "http://1.2.3.4.5/", "file:///etc/passwd", "http://user:pass@host/"}},
      {"fuzz_sse_stream", {"data: [DONE]\n", "data: {\"choices\":[]}\r\n\r\n", "data:\n\ndata: \xf0\x9f", ":\n"}},
      {"fuzz_efetch_xml",
       {"<PubmedArticleSet><PubmedArticle><MedlineCitation><PMID>1</PMID><Article><ArticleTitle/>"
        "<AuthorList><Author/></AuthorList></Article></MedlineCitation></PubmedArticle></PubmedArticleSet>"}},
      {"fuzz_openalex_json",
       {R"({"results":[{"id":null,"doi":1e308,"authorships":[{"author":{}}],"abstract_inverted_index":{"a":[99999999999]}}]})",
        R"({"results":null})"}},
      {"fuzz_info_json", {"{}", R"({"a":{"title":"t","abstract":null,"year":1e400}})", "[]"}},
      {"fuzz_keyword_query",
       {std::string("a-b\0a b", 7), std::string("(((\0(((", 7), std::string("\\b\0x", 4), "\xe2\x80\x8b"}},
  };
  std::set<std::string_view> covered;
  for (const auto& target : kFuzzTargets) {
    covered.insert(target.name);
    std::vector<std::string> inputs = common;
    if (auto it = own.find(target.name); it != own.end())
      inputs.insert(inputs.end(), it->second.begin(), it->second.end());
    for (const auto& input : inputs) {
      SCOPED_TRACE(std::string(target.name) + ": " + input.substr(0, 60));
      EXPECT_EQ(run(target.entry, input), 0);
    }
  }
  for (const auto& [name, inputs] : own) EXPECT_TRUE(covered.count(name)) << name;
}

}  // namespace
}  // namespace papyrel::fuzz

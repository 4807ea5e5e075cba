// Word import: a 100-page document with 500 equations (target: under 1 s per import). The document
// is assembled once from real material: prose lines of the sample papers' sources, and the Office
// Math equations of the sample Word files and of the OMML <-> LaTeX pairs, placed inline in
// paragraphs and as display equations, with a heading, a list and a table every ten pages.
//
// And files of alternating one-letter runs (no two neighbours merge), 10^5 and 10^6 runs in one
// paragraph or spread over 1,000 paragraphs (target: linear in runs, 10^6 runs within seconds and a
// few hundred MB; the label shows the process's peak so far).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <zip.h>

#include "docx/import/archive.h"
#include "docx/import/read.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

// Times the Word import on two kinds of generated files. For the first, load_material() gathers
// prose and equations, build_document() lays them out as WordprocessingML and write_package() zips
// the result; fixture() does this once and keeps the path. For the second,
// alternating_runs_package() writes a file for each benchmark call, which deletes it afterwards.
// Both build their input before the timed loop, so only docx_read_document() and the handling of
// its result are measured.
constexpr int kPages = 100;
// On each page three of these stand inside a paragraph and two stand alone.
constexpr int kEquationsPerPage = 5;

// Works on one character at a time, so the ampersands it writes are not escaped again: `a & b > c`
// becomes `a &amp; b &gt; c`.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Every `<m:oMath>...</m:oMath>` of an XML text.
void collect_equations(std::string_view xml, std::vector<std::string>& out) {
  // The closing bracket is part of the search, so `<m:oMathPara>` does not match and only the
  // equation inside it is taken. An opening tag with attributes is passed over.
  for (std::size_t pos = xml.find("<m:oMath>"); pos != std::string_view::npos; pos = xml.find("<m:oMath>", pos)) {
    const std::size_t end = xml.find("</m:oMath>", pos);
    // An equation without its end tag ends the search; those found before it are kept.
    if (end == std::string_view::npos) break;
    // 10 is the length of `</m:oMath>`, so the copy includes the end tag and can be pasted
    // elsewhere as a whole element.
    out.emplace_back(xml.substr(pos, end + 10 - pos));
    pos = end;
  }
}

// Both lists are ready to paste into XML: prose is already escaped, equations are markup and must
// not be escaped.
struct Material {
  std::vector<std::string> prose;
  std::vector<std::string> equations;
};

Material load_material() {
  Material m;
  const fs::path data(PAPYREL_TESTDATA_DIR);
  for (const auto& entry : fs::directory_iterator(data / "rvignettes-jss" / "src")) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // Short lines and lines with LaTeX or code characters are left out, so what remains is
      // mostly plain sentences.
      if (line.size() < 60 || line.find_first_of("\\%$@<{}") != std::string::npos) continue;
      m.prose.push_back(xml_escape(line));
    }
  }
  for (const auto& entry : fs::directory_iterator(data / "docx")) {
    if (entry.path().extension() != ".docx") continue;
    auto archive = docx::DocxArchive::open(entry.path().string());
    // A sample that cannot be opened is skipped; the other files still supply equations.
    if (!archive) continue;
    if (auto xml = archive->read_part("word/document.xml", 1 << 24)) collect_equations(*xml, m.equations);
  }
  std::ifstream pairs_file(data / "omml-texmath" / "pairs.json");
  // With exceptions off, a missing or malformed file gives a discarded value. That is not an
  // object, so the pairs are simply left out.
  const auto pairs = nlohmann::json::parse(pairs_file, nullptr, false);
  if (pairs.is_object())
    for (const auto& [kind, list] : pairs.items())
      for (const auto& pair : list) collect_equations(pair.at("omml").get<std::string>(), m.equations);
  return m;
}

// `inner` goes in as markup, so text must be wrapped by run() first. Without a style no paragraph
// properties are written.
std::string paragraph(const std::string& inner, const char* style = nullptr) {
  return fmt::format("<w:p>{}{}</w:p>", style ? fmt::format(R"(<w:pPr><w:pStyle w:val="{}"/></w:pPr>)", style) : "",
                     inner);
}
// xml:space="preserve" keeps the blank that next_prose() leaves at the end, which separates the
// last word from a following equation. The text must already be escaped.
std::string run(const std::string& text) { return R"(<w:r><w:t xml:space="preserve">)" + text + "</w:t></w:r>"; }

std::string build_document(const Material& m) {
  std::string body;
  std::size_t line = 0, equation = 0;
  // The line counter runs on through the whole document and wraps at the end of the prose, so the
  // list must not be empty.
  auto next_prose = [&](int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += m.prose[line++ % m.prose.size()] + " ";
    return text;
  };
  for (int page = 0; page < kPages; ++page) {
    // True for pages 0, 10, up to 90, which gives the headings "Section 1" to "Section 10".
    if (page % 10 == 0) {
      body += paragraph(run(fmt::format("Section {}", page / 10 + 1)), "Heading1");
      // numId 1 and the style Heading1 are defined in write_package(); the ids in both places must
      // agree for the list and the heading to be recognised.
      body += R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr>)" +
              run(next_prose(1)) + "</w:p>";
      body += "<w:tbl><w:tr><w:tc>" + paragraph(run("Name")) + "</w:tc><w:tc>" + paragraph(run("Value")) +
              "</w:tc></w:tr><w:tr><w:tc>" + paragraph(run("mass")) + "</w:tc><w:tc>" + paragraph(run("3.2")) +
              "</w:tc></w:tr></w:tbl>";
    }
    for (int k = 0; k < kEquationsPerPage; ++k) {
      // Wraps when there are fewer equations than the 500 places. With 200 of them, each is used
      // two or three times.
      const std::string& omml = m.equations[equation++ % m.equations.size()];
      if (k < 3) {
        body += paragraph(run(next_prose(6)) + omml + run(next_prose(4)));
      } else {
        body += paragraph("<m:oMathPara>" + omml + "</m:oMathPara>");
        body += paragraph(run(next_prose(4)));
      }
    }
  }
  // The collected equations carry their prefixes without declarations, so the root element has to
  // declare them for the document to be well-formed.
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
         R"(xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math" )"
         R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

void write_package(const fs::path& path, const std::string& document) {
  const std::string styles =
      R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/></w:style></w:styles>)";
  const std::string numbering =
      R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
      R"(<w:abstractNum w:abstractNumId="0"><w:lvl w:ilvl="0"><w:numFmt w:val="bullet"/></w:lvl></w:abstractNum>)"
      R"(<w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)";
  int error = 0;
  // ZIP_TRUNCATE drops the content of a file already at this path, so no old parts remain in the
  // package.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // The pairs hold pointers, which avoids copying a document that can be many megabytes.
  for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"word/document.xml", &document},
                                   {"word/styles.xml", &styles},
                                   {"word/numbering.xml", &numbering}})
    zip_file_add(archive, name, zip_source_buffer(archive, data->data(), data->size(), 0), 0);
  // The data is read and written only here, since zip_source_buffer keeps just the pointers. All
  // three strings must live until this call returns.
  zip_close(archive);
}

struct Fixture {
  // Empty when the sample material is absent; the benchmark tests this before reading.
  fs::path path;
  std::size_t equations = 0;
  std::size_t document_bytes = 0;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    const Material m = load_material();
    // build_document() takes remainders by both sizes, so neither list may be empty.
    if (m.prose.empty() || m.equations.empty()) return out;
    const std::string document = build_document(m);
    out.path = fs::temp_directory_path() / ("papyrel-docx-bench-" + std::to_string(::getpid()) + ".docx");
    write_package(out.path, document);
    out.document_bytes = document.size();
    out.equations = static_cast<std::size_t>(kPages) * kEquationsPerPage;
    return out;
  }();
  return f;
}

void BM_ImportDocxWithEquations(benchmark::State& state) {
  const Fixture& f = fixture();
  if (f.path.empty()) {
    state.SkipWithError("sample material not present");
    return;
  }
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto result = docx::docx_read_document(f.path.string(), std::nullopt, {});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    blocks = result->blocks.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(fmt::format("{} pages, {} equations, {} blocks, document.xml {} KiB", kPages, f.equations, blocks,
                             f.document_bytes / 1024));
}
BENCHMARK(BM_ImportDocxWithEquations)->Unit(benchmark::kMillisecond);

// A package of `runs` alternating plain and bold one-letter runs in `paragraphs` paragraphs, with
// `empty` runs that show nothing before each.
fs::path alternating_runs_package(std::size_t runs, std::size_t paragraphs, std::size_t empty) {
  const std::string a = "<w:r><w:t>a</w:t></w:r>", b = "<w:r><w:rPr><w:b/></w:rPr><w:t>b</w:t></w:r>";
  std::string paragraph = "<w:p>";
  // The division drops a remainder. 1,000,000 runs in 1,000 paragraphs give 1,000 runs each, and
  // each paragraph starts again with the plain "a".
  for (std::size_t i = 0; i < runs / paragraphs; ++i) {
    // These bold runs have no text. 10,000 runs with 100 before each put 1,000,000 empty runs into
    // the file.
    for (std::size_t e = 0; e < empty; ++e) paragraph += "<w:r><w:rPr><w:b/></w:rPr></w:r>";
    paragraph += i % 2 ? b : a;
  }
  paragraph += "</w:p>";
  std::string body;
  body.reserve(paragraph.size() * paragraphs);
  for (std::size_t i = 0; i < paragraphs; ++i) body += paragraph;
  const std::string document = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                               R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                               R"(<w:body>)" + body + "</w:body></w:document>";
  // The name holds the process id and all three arguments, so different cases and processes do not
  // share a file.
  const fs::path path = fs::temp_directory_path() /
                        fmt::format("papyrel-docx-runs-{}-{}-{}-{}.docx", ::getpid(), runs, paragraphs, empty);
  write_package(path, document);
  return path;
}

void BM_ImportAlternatingRuns(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const auto paragraphs = static_cast<std::size_t>(state.range(1));
  const auto empty = static_cast<std::size_t>(state.range(2));
  const fs::path path = alternating_runs_package(runs, paragraphs, empty);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = docx::docx_read_document(path.string(), std::nullopt, {});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      // Leaves the loop instead of returning, so the file is still removed below.
      break;
    }
    // Reset on each pass, so the label shows one import and not the sum. It equals the number of
    // runs if none were merged or dropped.
    kept = 0;
    for (const auto& block : result->blocks)
      if (const auto* p = std::get_if<docx::DocxExportBlock::Paragraph>(&block.value)) kept += p->runs.size();
    benchmark::DoNotOptimize(result);
  }
  std::error_code ec;
  // The size has to be read before the file is removed.
  const auto file_bytes = fs::file_size(path, ec);
  fs::remove(path, ec);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, hence the division to MiB. The peak never falls, so a small case
  // after a large one still shows the large one's figure.
  state.SetLabel(fmt::format("{} runs in {} paragraphs, {} empty before each, file {} KiB, {} kept, peak {} MiB", runs,
                             paragraphs, empty, file_bytes / 1024, kept, usage.ru_maxrss / 1024));
}
BENCHMARK(BM_ImportAlternatingRuns)
    ->Args({100000, 1, 0})
    ->Args({1000000, 1, 0})
    ->Args({100000, 1000, 0})
    ->Args({1000000, 1000, 0})
    ->Args({10000, 1, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Title and abstract choice on real papers: the import's text extraction and first-page layout plus
// choose_title_and_abstract on every PDF of the sample sets, compared with the authors' sources
// after normalising (case, punctuation and white space folded).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pdf/pdf_document.h"
#include "pdf/plain_text.h"
#include "pdf/text_extract.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "metadata/metadata.h"
#include "metadata/text_terms.h"
#include "metadata/title.h"
#include "metadata/title_block.h"

namespace papyrel::metadata {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> match_words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : split_words(text)) {
    std::string n = normalize_for_match(w);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Word-multiset F1 between an extracted abstract and the ground truth.
double word_f1(std::string_view ours, std::string_view truth) {
  auto a = match_words(ours);
  auto b = match_words(truth);
  if (a.empty() || b.empty()) return 0.0;
  std::multiset<std::string> pool(b.begin(), b.end());
  std::size_t common = 0;
  for (const auto& w : a)
    if (auto it = pool.find(w); it != pool.end()) {
      ++common;
      pool.erase(it);
    }
  double p = static_cast<double>(common) / a.size();
  double r = static_cast<double>(common) / b.size();
  return p + r == 0 ? 0.0 : 2 * p * r / (p + r);
}

struct Shares {
  int papers = 0;
  int heuristic_titles = 0;
  int chosen_titles = 0;
  int abstracts_expected = 0;
  int abstracts_matched = 0;
};

Shares evaluate(const fs::path& set_dir) {
  Shares s;
  auto text = utils::read_file(set_dir / "groundtruth.json");
  EXPECT_TRUE(text);
  auto truth = nlohmann::json::parse(*text);
  for (const auto& record : truth) {
    const std::string pdf = (set_dir / record.at("pdf").get<std::string>()).string();
    const std::string true_title = record.value("title_plain", "");
    const std::string true_abstract =
        record.contains("abstract_plain") && record["abstract_plain"].is_string() ? record["abstract_plain"].get<std::string>()
                                                                                    : std::string();
    auto pages = pdf::extract_text_by_pages(pdf);
    TitleSources sources;
    if (pages) sources.pages = *pages;
    sources.info_title = pdf::read_pdf_info_fields(pdf).title;
    sources.fallback_title = fs::path(pdf).stem().string();
    if (auto layout = read_first_page_layout(pdf)) sources.first_page = std::move(*layout);
    sources.alternate_first_page = [&]() -> std::optional<std::string> {
      auto plain = pdf::plain_text_pages(pdf);
      if (!plain || plain->empty()) return std::nullopt;
      return plain->front();
    };
    auto chosen = choose_title_and_abstract(sources);
    auto heuristic = extract_title(join_lines(sources.pages, "\n\n"));

    const std::string want = normalize_for_match(true_title);
    const bool heuristic_ok = heuristic && normalize_for_match(*heuristic) == want;
    const bool chosen_ok = normalize_for_match(chosen.title) == want;
    ++s.papers;
    s.heuristic_titles += heuristic_ok;
    s.chosen_titles += chosen_ok;
    if (!trim_view(true_abstract).empty()) {
      ++s.abstracts_expected;
      const double f1 = chosen.abstract ? word_f1(*chosen.abstract, true_abstract) : 0.0;
      s.abstracts_matched += f1 >= 0.7;
    }
    if (!chosen_ok)
      std::printf("  title miss %s: \"%s\" (expected \"%s\")\n", record.at("id").get<std::string>().c_str(),
                  chosen.title.c_str(), true_title.c_str());
  }
  return s;
}

void report(const char* name, const Shares& s) {
  std::printf("%s: %d papers; chosen title matches %d (%.0f%%), heuristic title alone %d (%.0f%%); "
              "abstracts mostly matching %d of %d (%.0f%%)\n",
              name, s.papers, s.chosen_titles, 100.0 * s.chosen_titles / s.papers, s.heuristic_titles,
              100.0 * s.heuristic_titles / s.papers, s.abstracts_matched, s.abstracts_expected,
              100.0 * s.abstracts_matched / std::max(1, s.abstracts_expected));
}

fs::path sample_set(const char* name) { return testing::testdata_dir() / name; }

TEST(RealPapers, StatisticsVignettes) {
  const fs::path dir = sample_set("rvignettes-jss");
  if (!fs::exists(dir / "groundtruth.json")) GTEST_SKIP() << "sample papers not present: " << dir;
  Shares s = evaluate(dir);
  report("rvignettes-jss", s);
  // 27 of 28 titles, 20 of 22 abstracts. The two-word title in the title type ("xts FAQ") and the
  // smaller-type note under a title ("Updated May 2021, ...") are read as titles; the title missed
  // is behind a text layer whose font encoding is broken (only OCR of the cover reads it, and
  // this test runs no OCR).
  EXPECT_GE(s.chosen_titles, 27);
  EXPECT_GE(s.abstracts_matched * 100, s.abstracts_expected * 80);
}

TEST(RealPapers, PublisherTemplates) {
  const fs::path dir = sample_set("publisher-templates");
  if (!fs::exists(dir / "groundtruth.json")) GTEST_SKIP() << "sample papers not present: " << dir;
  Shares s = evaluate(dir);
  report("publisher-templates", s);
  // 12 of 15 titles: the three others are printed with a logo word ("LATEX", "PracTEX", "AASTEX")
  // that the source title leaves out. 8 of 15 abstracts: template layouts (author blocks before
  // the abstract, abstracts without a heading) defeat the line rules more often.
  EXPECT_GE(s.chosen_titles, 12);
  EXPECT_GE(s.abstracts_matched * 100, s.abstracts_expected * 50);
}

}  // namespace
}  // namespace papyrel::metadata

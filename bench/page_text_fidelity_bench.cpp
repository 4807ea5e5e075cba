// Page text against what the page shows, beside pdftotext on the same files in the same run:
// - letters read apart from their accent ("Universit¨at") in the page texts of the sample papers;
// - on a page that pdflatex sets here with known words (compounds and suspended compounds broken at
//   line ends, words TeX hyphenated, a loosely set paragraph): the line-end hyphens the page shows,
//   and the words of the source that each text lacks (a hyphen decided wrongly, or words of one
//   line torn apart, loses them);
// - the titles both imports choose for the sample papers (without cover OCR);
// - the time of the page texts (both engines) against pdftotext, paper by paper, alternating.
//
// Run: build/bench/bench_page_text_fidelity [--only=<part of a name>] [--misses] [--keep=<folder>]
//      --misses prints each paper's wrong title and the words each text lacks on the set page;
//      --keep leaves the set page (LaTeX and PDF) in the folder.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "metadata/metadata.h"
#include "metadata/pdf_title.h"
#include "pdf/text_extract.h"
#include "support/latex_pages.h"
#include "support/standard_tools.h"
#include "support/word_recall.h"
#include "utils/process.h"
#include "utils/text.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;
using Clock = std::chrono::steady_clock;

struct Paper {
  std::string id;
  fs::path pdf;
  std::string title;
};

std::vector<Paper> sample_papers(const std::string& only) {
  std::vector<Paper> out;
  for (const std::string set : {"rvignettes-jss", "publisher-templates"}) {
    std::ifstream in(fs::path(PAPYREL_TESTDATA_DIR) / set / "groundtruth.json");
    if (!in) continue;
    for (const auto& r : nlohmann::json::parse(in)) {
      Paper p{r.value("id", ""), fs::path(PAPYREL_TESTDATA_DIR) / set / r.value("pdf", ""), r.value("title_plain", "")};
      if (fs::exists(p.pdf) && (only.empty() || p.id.find(only) != std::string::npos)) out.push_back(std::move(p));
    }
  }
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string joined(const std::vector<std::string>& pages) {
  std::string out;
  for (const auto& p : pages) out += p + "\n\n";
  return out;
}

void print_missing(const char* who, std::string_view source, std::string_view text) {
  std::printf("  %s lacks:", who);
  for (const auto& word : testing::missing_source_word_list(source, text)) std::printf(" %s", word.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  bool misses = false;
  std::string keep;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--only=", 7) == 0) only = argv[k] + 7;
    if (std::strcmp(argv[k], "--misses") == 0) misses = true;
    if (std::strncmp(argv[k], "--keep=", 7) == 0) keep = argv[k] + 7;
  }
  const auto papers = sample_papers(only);
  if (papers.empty() || !testing::pdftotext(papers.front().pdf, 1, 1)) {
    std::fprintf(stderr, "needs the shared sample papers and pdftotext\n");
    return 1;
  }

  // Sample papers: accents, titles, time.
  std::size_t ours_breaks = 0, their_breaks = 0, titles_right = 0;
  double ours_seconds = 0, their_seconds = 0;
  for (const auto& paper : papers) {
    auto t0 = Clock::now();
    auto pages = pdf::extract_text_by_pages(paper.pdf.string());
    ours_seconds += seconds_since(t0);
    t0 = Clock::now();
    const auto reference = testing::pdftotext(paper.pdf);
    their_seconds += seconds_since(t0);
    if (!pages || !reference) {
      std::printf("  %s: %s\n", paper.id.c_str(), pages ? "pdftotext failed" : pages.error().c_str());
      continue;
    }
    const std::size_t ours = testing::count_accent_breaks(joined(*pages));
    const std::size_t theirs = testing::count_accent_breaks(*reference);
    ours_breaks += ours;
    their_breaks += theirs;
    if (misses && (ours || theirs)) std::printf("  %s: accent breaks %zu (pdftotext %zu)\n", paper.id.c_str(), ours, theirs);

    auto sources = metadata::gather_title_sources(paper.pdf.string(), *pages, paper.pdf.stem().string(), {});
    const auto chosen = metadata::choose_title_and_abstract(sources);
    const bool right = metadata::normalize_for_match(chosen.title) == metadata::normalize_for_match(paper.title);
    titles_right += right;
    if (misses && !right) std::printf("  %s: title \"%s\" (true \"%s\")\n", paper.id.c_str(), chosen.title.c_str(), paper.title.c_str());
  }
  std::printf("sample papers: %zu\n", papers.size());
  std::printf("  letters read apart from their accent: ours %zu, pdftotext %zu\n", ours_breaks, their_breaks);
  std::printf("  titles right (no cover OCR): %zu of %zu\n", titles_right, papers.size());
  std::printf("  time: page texts %.2f s, pdftotext %.2f s, ratio %.2f\n", ours_seconds, their_seconds,
              ours_seconds / their_seconds);

  // The page set here with known words.
  if (!testing::have_pdflatex()) {
    std::printf("known-words page: pdflatex missing\n");
    return 0;
  }
  const auto page = testing::known_words_page();
  const auto pdf = testing::set_with_pdflatex(keep.empty() ? papyrel::bench::temp_root("papyrel-fidelity") : fs::path(keep), page.latex);
  if (!pdf) {
    std::printf("known-words page: pdflatex failed\n");
    return 1;
  }
  utils::ProcessOptions options;
  options.stdin_from_dev_null = true;
  auto raw = utils::run_process({"pdftotext", "-raw", "-enc", "UTF-8", pdf->string(), "-"}, options);
  const std::size_t hyphens = raw && raw->success() ? testing::count_line_end_hyphens(raw->stdout_text) : 0;
  auto ours = pdf::extract_text_by_pages(pdf->string());
  const auto theirs = testing::pdftotext(*pdf);
  setenv("PAPYREL_PDF_TEXT_ENGINE", pdf::kPlainTextEngineName, 1);
  auto plain = pdf::extract_text_by_pages(pdf->string());
  unsetenv("PAPYREL_PDF_TEXT_ENGINE");
  if (!ours || !theirs || !plain) {
    std::printf("known-words page: extraction failed\n");
    return 1;
  }
  const std::string source_lines = utils::replace_all(page.words, " ", "\n");
  std::printf("known-words page: %zu source words, %zu line-end hyphens shown\n",
              utils::split_lines(source_lines).size(), hyphens);
  std::printf("  source words lacking: page texts %zu, second engine alone %zu, pdftotext %zu\n",
              testing::missing_source_words(page.words, joined(*ours)),
              testing::missing_source_words(page.words, joined(*plain)),
              testing::missing_source_words(page.words, *theirs));
  auto pairs_lacking = [&](std::string_view text) {
    const auto [found, total] = testing::word_pairs_found(page.words, text);
    return total - found;
  };
  std::printf("  neighbouring word pairs lacking (words of a line read apart): page texts %d, second engine alone %d, "
              "pdftotext %d\n",
              pairs_lacking(joined(*ours)), pairs_lacking(joined(*plain)), pairs_lacking(*theirs));
  if (misses) {
    print_missing("page texts", page.words, joined(*ours));
    print_missing("second engine", page.words, joined(*plain));
    print_missing("pdftotext", page.words, *theirs);
  }
  return 0;
}

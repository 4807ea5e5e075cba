// Time to export a 50-page paper to DOCX: the prose of the sample papers' LaTeX sources with 200
// of their own equations (inline and display, those the Office Math converter takes),
// headings, lists, tables, a bibliography and 20 pictures (pages of the sample PDFs, half of them
// JPEG, so both the PNG pass-through and the JPEG re-encoding are measured). Target: under 1 s.
// Needs poppler-utils (pdftoppm) to make the pictures.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <benchmark/benchmark.h>

#include "docx/export/docx_export.h"
#include "math/latex_omml.h"
#include "utils/text.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;
using docx::DocxExportBlock;
using docx::DocxExportRun;
using docx::DocxRunList;
using docx::DocxTableRowDto;

// Builds one long paper in memory and times writing it out as a DOCX file. The first call of
// fixture() does all the preparation before the timed loop starts: it renders the pictures, takes
// text and formulas from read_sources(), and arranges them into one list of blocks. If samples or
// pictures are missing it leaves a message in `problem`, which the benchmark must check before it
// uses the blocks. Each timed pass then hands the same blocks to the exporter with a resolver that
// finds the pictures. The counters report what was really placed, not the targets.
constexpr std::size_t kWordsPerPage = 500;
constexpr std::size_t kPages = 50;
constexpr std::size_t kEquations = 200;
constexpr std::size_t kImages = 20;

fs::path corpus() { return fs::path(PAPYREL_TESTDATA_DIR) / "rvignettes-jss"; }

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prose paragraphs and maths of the sample papers' LaTeX sources.
struct SourceText {
  // Each inline formula is replaced by the byte \x01, the mark at which fixture() splits the text
  // again.
  std::vector<std::string> paragraphs;
  // LaTeX without the dollar signs, only formulas the converter accepted. Duplicates are kept.
  std::vector<std::string> equations;
};

SourceText read_sources() {
  SourceText out;
  // Group 1 is the formula without its dollars. At least one character is required, so in `$$x$$`
  // the match is the inner `$x$` and the outer dollars stay in the text.
  const std::regex inline_math(R"(\$([^$]{1,200})\$)");
  for (const auto& entry : fs::directory_iterator(corpus() / "src")) {
    const std::string text = read_all(entry.path());
    std::stringstream lines(text);
    std::string line;
    std::string paragraph;
    auto flush = [&] {
      std::string trimmed = utils::collapse_whitespace(paragraph);
      // Cleared before the filter below can return, so rejected text does not run into the next
      // paragraph.
      paragraph.clear();
      // Prose only: no code chunks, no R code, no LaTeX markup paragraphs.
      if (trimmed.size() < 200 || trimmed.find("<<") != std::string::npos || trimmed.find("<-") != std::string::npos ||
          trimmed.find("R>") != std::string::npos || trimmed.starts_with("\\"))
        return;
      // A formula the converter refuses would stop any export; the paper keeps the others.
      for (std::sregex_iterator it(trimmed.begin(), trimmed.end(), inline_math), end; it != end; ++it)
        if (math::latex_to_omml((*it)[1].str())) out.equations.push_back((*it)[1].str());
      // Refused formulas become marks too, so there can be more marks than equations. A mark
      // therefore stands for "some formula here", not for one entry of the list.
      out.paragraphs.push_back(std::regex_replace(trimmed, inline_math, "\x01"));
    };
    while (std::getline(lines, line)) {
      if (utils::is_blank(line)) {
        flush();
      } else if (!line.starts_with("%")) {
        // The newline keeps the last word of one line apart from the first of the next. A LaTeX
        // comment line is dropped without ending the paragraph.
        paragraph += line + "\n";
      }
    }
    // A file need not end with a blank line, so its last paragraph is closed here.
    flush();
  }
  return out;
}

DocxExportRun text_run(std::string text) {
  DocxExportRun r;
  r.text = std::move(text);
  return r;
}

struct Fixture {
  fs::path dir;
  std::vector<DocxExportBlock> blocks;
  // Counted from the prose paragraphs alone; headings, cells, list points and references add
  // nothing.
  std::size_t words = 0;
  std::size_t equations = 0;
  std::size_t images = 0;
  // Empty when the paper is ready, otherwise the reason for skipping the benchmark.
  std::string problem;

  // Runs at program exit, as the only lasting instance is static. The error_code form keeps a
  // failed removal from throwing out of a destructor.
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture fx;
    if (!fs::exists(corpus() / "src")) {
      fx.problem = "sample sources absent: " + corpus().string();
      return fx;
    }
    // The process id keeps two runs at the same time out of each other's folder.
    fx.dir = fs::temp_directory_path() / ("papyrel-docx-bench-" + std::to_string(::getpid()));
    fs::create_directories(fx.dir / "assets");

    // Pages of the sample PDFs as pictures, PNG and JPEG in turn (poppler's pdftoppm renders them).
    std::vector<fs::path> pdfs;
    for (const auto& e : fs::directory_iterator(corpus() / "pdf"))
      if (e.path().extension() == ".pdf") pdfs.push_back(e.path());
    // Directory order is unspecified; sorting makes every run render the same pages.
    std::sort(pdfs.begin(), pdfs.end());
    std::vector<std::string> image_names;
    for (std::size_t i = 0; i < kImages && !pdfs.empty(); ++i) {
      const bool jpeg = i % 2 == 1;
      const std::string stem = "figure" + std::to_string(i);
      // Goes round all PDFs before moving to the next page. With 8 PDFs, pictures 0 to 7 show page
      // 1, 8 to 15 page 2 and 16 to 19 page 3.
      const std::string page = std::to_string(1 + i / pdfs.size());
      // -singlefile stops pdftoppm from adding a page number to the name, so the file is exactly
      // the stem plus the extension recorded below.
      const std::string command = "pdftoppm -r 100 -singlefile -f " + page + " -l " + page + (jpeg ? " -jpeg" : " -png") +
                                  " '" + pdfs[i % pdfs.size()].string() + "' '" + (fx.dir / "assets" / stem).string() +
                                  "' 2>/dev/null";
      if (std::system(command.c_str()) != 0) continue;
      image_names.push_back(stem + (jpeg ? ".jpg" : ".png"));
    }
    if (image_names.size() < kImages) {
      fx.problem = "pdftoppm could not render the sample pages (poppler-utils)";
      return fx;
    }

    const SourceText source = read_sources();
    std::size_t paragraph_index = 0;
    std::size_t inline_used = 0;
    std::size_t display_used = 0;
    // A quarter, 50 of 200, are display equations, which leaves 150 for the running text.
    const std::size_t display_target = kEquations / 4;
    // The index is the number of equations placed so far, so callers must raise their counter
    // after each call or the same formula comes again.
    auto next_equation = [&] { return source.equations[(inline_used + display_used) % source.equations.size()]; };
    // The goal is 500 × 50 = 25,000 words; the paragraphs are reused in a circle until it is
    // reached.
    while (fx.words < kWordsPerPage * kPages && !source.paragraphs.empty()) {
      if (paragraph_index % 12 == 0) {
        DocxExportBlock::Heading h{static_cast<std::uint8_t>(1 + paragraph_index % 3), {text_run("Section heading")}};
        fx.blocks.push_back({h});
      }
      const std::string& text = source.paragraphs[paragraph_index % source.paragraphs.size()];
      DocxRunList runs;
      std::size_t start = 0;
      // Text "a \x01 b" gives the runs "a ", a formula and " b". The part after the last mark is
      // added behind the loop.
      for (std::size_t pos; (pos = text.find('\x01', start)) != std::string::npos; start = pos + 1) {
        runs.push_back(text_run(text.substr(start, pos - start)));
        if (inline_used < kEquations - display_target) {
          DocxExportRun eq;
          eq.math_latex = next_equation();
          runs.push_back(eq);
          ++inline_used;
        } else {
          // Once the 150 inline places are used up, a plain letter fills the gap in the sentence.
          runs.push_back(text_run("x"));
        }
      }
      runs.push_back(text_run(text.substr(start)));
      fx.words += std::count(text.begin(), text.end(), ' ') + 1;
      fx.blocks.push_back({DocxExportBlock::Paragraph{std::move(runs), std::nullopt, std::nullopt}});
      // Display equations follow paragraphs 1, 4, 7 and so on, so the fiftieth needs paragraph
      // 148.
      if (display_used < display_target && paragraph_index % 3 == 1) {
        DocxExportRun eq;
        eq.math_latex = next_equation();
        eq.math_display = true;
        fx.blocks.push_back({DocxExportBlock::Paragraph{{eq}, std::nullopt, std::nullopt}});
        ++display_used;
      }
      // Pictures follow paragraphs 2, 7, 12 and so on; the twentieth comes after paragraph 97.
      if (fx.images < image_names.size() && paragraph_index % 5 == 2) {
        fx.blocks.push_back({DocxExportBlock::Image{"assets/" + image_names[fx.images], "Figure caption"}});
        ++fx.images;
      }
      if (paragraph_index % 15 == 7) {
        DocxExportBlock::Table table;
        table.header_rows = 1;
        for (int r = 0; r < 6; ++r) {
          DocxTableRowDto row;
          for (int c = 0; c < 4; ++c) row.cells.push_back({text_run("cell " + std::to_string(r * 4 + c))});
          table.rows.push_back(std::move(row));
        }
        fx.blocks.push_back({std::move(table)});
      }
      if (paragraph_index % 20 == 10) {
        DocxExportBlock::BulletList list;
        for (int i = 0; i < 4; ++i) list.items.push_back({{text_run("a point of the list")}});
        fx.blocks.push_back({std::move(list)});
      }
      ++paragraph_index;
    }
    fx.equations = inline_used + display_used;
    DocxExportBlock::Bibliography bib{std::string("References"), {}};
    for (int i = 0; i < 40; ++i)
      bib.entries.push_back({"k" + std::to_string(i), std::to_string(i + 1), "ref-" + std::to_string(i),
                             {text_run("Author, A. A reference title. Journal of Statistical Software, 2020.")}});
    fx.blocks.push_back({std::move(bib)});
    return fx;
  }();
  return f;
}

void BM_ExportFiftyPagePaper(benchmark::State& state) {
  Fixture& fx = fixture();
  if (!fx.problem.empty()) {
    state.SkipWithError(fx.problem.c_str());
    return;
  }
  const fs::path assets = fx.dir / "assets";
  // Drops the 7 characters of "assets/" that the image blocks carry: "assets/figure0.png" becomes
  // figure0.png in the fixture's folder.
  auto resolver = [&](const std::string&, const std::string& asset) -> Result<fs::path> {
    return assets / asset.substr(7);
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto written = docx::write_docx_file(fx.dir / "paper.docx", std::string("bench"), fx.blocks, resolver);
    if (!written) {
      state.SkipWithError(written.error().c_str());
      return;
    }
    bytes = fs::file_size(fx.dir / "paper.docx");
  }
  state.counters["pages"] = static_cast<double>(fx.words / kWordsPerPage);
  state.counters["equations"] = static_cast<double>(fx.equations);
  state.counters["images"] = static_cast<double>(fx.images);
  state.counters["docx_MB"] = static_cast<double>(bytes) / 1e6;
}
// Wall time also counts waiting for the disk, which CPU time would leave out.
BENCHMARK(BM_ExportFiftyPagePaper)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

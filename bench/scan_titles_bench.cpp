// Titles of scanned papers by both imports. Image-only PDFs are made from first pages: the sample
// papers' (rendered by pdftoppm at 150, 200 or 300 dpi; one- and two-column layouts) and a second
// set of pages in other layouts that pdflatex sets here (a title of two lines, authors on one line
// with affiliations below, a list of six names, a version or running line above the title, names
// side by side, a title in a run with the line under it, one and two columns). Each scan goes
// through the document import (`import_pdf_document_text`) and through the library import's title
// road (page texts of `extract_text_by_pages`, then the title sources and choice both imports
// share); the tool prints both titles per file, how many equal the true title, and how many files
// get the same title from both. With --born-digital the original sample papers go through both
// roads too.
//
// Run: taskset -c 0-3 build/bench/bench_scan_titles [--set=samples|layouts|all] [--born-digital]
//      [--only=<part of a name>] [--keep=<folder for the made files>] [--dump]
// --dump prints the lines of the cover's title band and of the first page of a file whose titles
// are wrong or differ, with their boxes.
// Needs the shared sample data, pdftoppm, pdflatex and the OCR models in the build's resources.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "import/pdf_document/pdf_document_import.h"
#include "metadata/metadata.h"
#include "metadata/pdf_title.h"
#include "pdf/ocr/cover_ocr.h"
#include "pdf/ocr/line_ocr.h"
#include "pdf/ocr/ocr_recognizer.h"
#include "pdf/render/pdfium_renderer.h"
#include "pdf/text_extract.h"
#include "support/pdf_fixtures.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;
using namespace papyrel;

// One input of run(), filled by sample_scans(), layout_scans() or the born-digital loop in main().
// `set` is the key under which run() adds up its counts, and `name` is only printed.
struct Scan {
  std::string set;
  std::string name;
  fs::path pdf;
  std::string title;  // the true title
};

// Compares the normalized forms, so whatever normalize_for_match() evens out does not count as a
// difference. Two empty titles are equal.
bool same_title(std::string_view a, std::string_view b) {
  return metadata::normalize_for_match(a) == metadata::normalize_for_match(b);
}

// Runs one tool to its end with `dir` as working directory, which is where pdflatex leaves
// paper.pdf and its log. Returns false both when the process could not be run and when it ran but
// did not succeed; the callers then leave that file out and go on with the next.
bool run_tool(const std::vector<std::string>& argv, const fs::path& dir) {
  utils::ProcessOptions options;
  options.working_dir = dir;
  // A tool that asks for input reads end of file at once instead of waiting at the terminal.
  options.stdin_from_dev_null = true;
  options.timeout = std::chrono::minutes(2);
  auto r = utils::run_process(argv, options);
  if (!r || !r->success()) {
    // `r` without a value carries the reason in error(); with a value the tool did run, and the
    // first 400 bytes of its stderr are shown. pdflatex writes its errors to paper.log rather than
    // to stderr, so look there when the text is empty.
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->stderr_text.substr(0, 400).c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// A binary PPM (P6) as read back from pdftoppm.
std::optional<testing::PdfPageImage> read_ppm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  // The header ends with exactly one whitespace byte after maxval, and `>>` stops in front of it.
  // Skipping more with std::ws would eat pixel bytes that happen to have the value of a blank or a
  // newline.
  in.get();
  // maxval 255 means one byte per sample, which the size below relies on. A header with a comment
  // line fails the integer reads and gives nullopt as well.
  if (!in || magic != "P6" || width <= 0 || height <= 0 || maxval != 255) return std::nullopt;
  testing::PdfPageImage image;
  image.width = width;
  image.height = height;
  // The cast comes first so that the whole product is computed in size_t. A page of 2480 by 3508
  // pixels takes 2480 * 3508 * 3 = 26,099,520 bytes.
  image.rgb.resize(static_cast<std::size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
  // A file shorter than its header promises sets the fail state in read(), so a cut-off image is
  // refused here. Bytes after the pixels are not looked at.
  if (!in) return std::nullopt;
  return image;
}

// Page 1 of `source` at `dpi`, wrapped as an image-only PDF of the same page size.
bool make_scan(const fs::path& source, int dpi, const fs::path& out, const fs::path& work) {
  // With -singlefile pdftoppm adds only ".ppm" to this stem and no page number, hence the fixed
  // page.ppm below. Every call with the same `work` writes that same file, so two such calls must
  // not run at once.
  const fs::path stem = work / "page";
  if (!run_tool({"pdftoppm", "-r", std::to_string(dpi), "-f", "1", "-l", "1", "-singlefile", source.string(),
                 stem.string()},
                work))
    return false;
  auto image = read_ppm(work / "page.ppm");
  // Removed before the result is checked, so an unreadable image does not stay behind for the next
  // call either.
  fs::remove(work / "page.ppm");
  if (!image) return false;
  testing::PdfSpec document;
  testing::PdfPageSpec page;
  // Pixels back to points, 72 to the inch: 1240 pixels at 150 dpi give 1240 * 72.0 / 150 = 595.2
  // points, the width of A4. A higher dpi thus gives a finer image on a page of the same size, not
  // a larger page.
  page.width = image->width * 72.0 / dpi;
  page.height = image->height * 72.0 / dpi;
  page.image = std::move(*image);
  document.pages.push_back(std::move(page));
  testing::write_pdf(out, document);
  return true;
}

// Goes round the three resolutions: k = 0, 1, 2, 3 gives 150, 200, 300, 150. Nothing is random, so
// the same k gets the same dpi in each run.
int dpi_for(std::size_t k) {
  static const int dpis[] = {150, 200, 300};
  return dpis[k % 3];
}

// Reads the list of papers in each set's groundtruth.json and scans those whose PDF exists and
// whose id contains `only`; an empty `only` takes them all. Malformed JSON throws from parse() and
// is not caught here.
std::vector<Scan> sample_scans(const fs::path& dir, const fs::path& work, const std::string& only) {
  std::vector<Scan> out;
  std::size_t k = 0;
  for (const std::string set : {"rvignettes-jss", "publisher-templates"}) {
    std::ifstream in(fs::path(PAPYREL_TESTDATA_DIR) / set / "groundtruth.json");
    // A set without its list is passed over, so the tool also runs with part of the sample data.
    if (!in) continue;
    for (const auto& r : nlohmann::json::parse(in)) {
      const std::string id = r.value("id", "");
      const fs::path pdf = fs::path(PAPYREL_TESTDATA_DIR) / set / r.value("pdf", "");
      if (!fs::exists(pdf) || (!only.empty() && id.find(only) == std::string::npos)) continue;
      // `k` moves on only for papers that passed the check above, so the dpi depends on a paper's
      // place among the chosen ones. The third paper of a full run is scanned at 300 dpi, but at
      // 150 when `only` picks it alone.
      const int dpi = dpi_for(k++);
      const fs::path scan = dir / fmt::format("{}-{}dpi.pdf", id, dpi);
      // A paper that could not be scanned is not added, so it does not appear in the totals and
      // does not count as a wrong title.
      if (make_scan(pdf, dpi, scan, work)) out.push_back({set, scan.stem().string(), scan, r.value("title_plain", "")});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pages in other layouts, set by pdflatex
// ---------------------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> kTitles = {
    {"Bayesian Hierarchical Models for Sparse Count Data", ""},
    {"Robust Estimation of Variance Components", "in Unbalanced Designs"},
    {"A Flexible Framework for Quantile Regression with Censored Outcomes", ""},
    {"Penalized Splines and Mixed Models:", "A Practical Guide"},
    {"Bootstrap Confidence Intervals for Ratios of Means", ""},
    {"On the Consistency of Cross-Validated", "Lasso Estimators"},
    {"Multiple Imputation of Missing Covariates in Survival Analysis", ""},
    {"Efficient Computation of Marginal Likelihoods", "for Gaussian Process Regression"},
    {"Nonparametric Tests for Changes in Distribution over Time", ""},
    {"Regression Models and Survival Analysis", ""},
    {"Dynamic Factor Models for High-Dimensional", "Time Series"},
    {"Estimating Treatment Effects with Instrumental Variables in R", ""},
    {"Sparse Principal Components for Functional Data", ""},
    {"Model Selection and Inference", "after Variable Screening"},
    {"Exact Permutation Tests for Paired Designs", ""},
    {"Spatial Smoothing of Disease Rates", "with Gaussian Markov Random Fields"},
    {"Adaptive Sampling Designs for Rare Populations", ""},
    {"Hidden Markov Models and Their Applications", ""},
    {"Fast Algorithms for Isotonic and Unimodal Regression", ""},
    {"Mixture Models for Ordinal Responses:", "Estimation and Diagnostics"},
    {"Copula Models for Dependent Insurance Claims", ""},
    {"Variational Inference for Topic Models", "in Large Text Corpora"},
    {"Weighted Likelihood Methods for Robust Inference", ""},
    {"Small Area Estimation with Survey Weights", ""},
    // Titles of the third round, read once the rules were set.
    {"Latent Class Analysis of Repeated Binary Measurements", ""},
    {"Empirical Likelihood Methods", "for Two-Sample Problems"},
    {"Gradient Boosting for Count Regression", ""},
    {"Cluster-Robust Inference with Few Clusters", ""},
    {"Conformal Prediction Intervals", "for Time Series Forecasts"},
    {"Sequential Monte Carlo for State Space Models", ""},
    {"Goodness-of-Fit Tests for Copulas", ""},
    {"Principal Stratification in Randomized Trials", ""},
    {"Wavelet Shrinkage and Denoising", "of Irregularly Sampled Signals"},
    {"Functional Linear Regression with Scalar Responses", ""},
    {"Bayesian Networks:", "Structure Learning from Observational Data"},
    {"Ridge Regression and Its Extensions", ""},
};

// Name and affiliation. author_block() picks from this list in steps of 7, which gives six
// different people as long as the length is no multiple of 7; with 24 entries that holds.
const std::vector<std::pair<std::string, std::string>> kPeople = {
    {"Marta Kowalczyk", "Department of Statistics, University of Warsaw"},
    {"Jonas Lindqvist", "Department of Mathematics, Uppsala University"},
    {"Aiko Tanaka", "Graduate School of Economics, Kyoto University"},
    {"Rahul Mehta", "Indian Statistical Institute, Kolkata"},
    {"Samuel Okafor", "School of Mathematics, University of Lagos"},
    {"Elena Petrova", "Faculty of Computer Science, HSE Moscow"},
    {"Tomas Herrera", "Departamento de Estadistica, Universidad de Chile"},
    {"Ingrid Solberg", "Norwegian Computing Center, Oslo"},
    {"Wei Zhang", "School of Statistics, Renmin University of China"},
    {"Grace Hill", "Biostatistics Unit, Medical Research Council, Cambridge"},
    {"Lukas Brenner", "Institute of Statistics, TU Graz"},
    {"Priya Nair", "Department of Biostatistics, Johns Hopkins University"},
    {"Daniel O'Connor", "School of Mathematics and Statistics, University College Dublin"},
    {"Sofia Rossi", "Dipartimento di Scienze Statistiche, Universita di Bologna"},
    {"Mark Young", "Department of Statistics, University of Auckland"},
    {"Fatima Haddad", "Department of Mathematics, American University of Beirut"},
    {"Pablo Ortega", "Centro de Investigacion en Matematicas, Guanajuato"},
    {"Anna Novak", "Faculty of Mathematics and Physics, Charles University"},
    {"Kwame Mensah", "Department of Statistics, University of Ghana"},
    {"Yuki Watanabe", "Institute of Statistical Mathematics, Tokyo"},
    {"Lucia Fernandez", "Departamento de Matematicas, Universidad de Sevilla"},
    {"Oliver Grant", "School of Mathematical Sciences, Queensland University of Technology"},
    {"Hanna Virtanen", "Department of Mathematics and Statistics, University of Helsinki"},
    {"Mehmet Yilmaz", "Department of Statistics, Middle East Technical University"},
};

// Ends with a blank so that copies set one after another stay apart. It goes into the TeX source
// unescaped, so it must hold no characters that are special to TeX.
const char* kBody =
    "Statistical models for such data have to account for the dependence between observations that "
    "share a cluster, and the usual estimators of the standard errors are then too small. We "
    "describe the model, derive the estimating equations and show how the estimates are computed "
    "with standard software. A simulation study compares the coverage of the intervals with that "
    "of the bootstrap, and two examples from medical research illustrate the methods. ";

// What stands above the title; header_block() has one case for each value.
enum class Header { none, version, running, preprint, journal };
// How names and affiliations are arranged under the title; author_block() has one case for each
// value.
enum class Authors { one_line_and, one_line_commas, six_names, side_by_side, stacked, marks };

// The lists below fill this by position, so a new field belongs at the end: put in the middle, it
// would shift the values after it. Fields left out keep the defaults given here, so the entry
// "and-line" is a one-column page with a bold \LARGE title in the default font.
struct Layout {
  std::string name;
  Header header = Header::none;
  Authors authors = Authors::one_line_and;
  bool two_column = false;
  bool tight = false;  // the author line right under the title
  std::string font;    // a font package, or empty for the default
  // A TeX size command with its backslash, put as it is in front of the title.
  std::string title_size = "\\LARGE";
  bool bold = true;
  bool date = false;
};

// layout_scans() goes through this list twice, with other titles and resolutions the second time.
// The names become part of the file names, which is what --only is matched against for these
// pages.
const std::vector<Layout> kLayouts = {
    {"and-line", Header::none, Authors::one_line_and},
    {"and-line-tight", Header::none, Authors::one_line_and, false, true, "mathptmx"},
    {"version-above", Header::version, Authors::one_line_and, false, false, "", "\\Large"},
    {"running-above", Header::running, Authors::one_line_commas, false, false, "mathptmx"},
    {"six-names", Header::none, Authors::six_names, false, false, "helvet"},
    {"side-by-side", Header::none, Authors::side_by_side},
    {"stacked", Header::preprint, Authors::stacked, false, false, "mathpazo", "\\huge", false},
    {"marks", Header::journal, Authors::marks, true, false, "mathptmx", "\\Large"},
    {"two-col-and", Header::none, Authors::one_line_and, true, true, "", "\\LARGE"},
    {"two-col-six", Header::version, Authors::six_names, true, false, "helvet", "\\Large"},
    {"tight-commas", Header::none, Authors::one_line_commas, false, true, "charter", "\\LARGE", true, true},
    {"side-by-side-date", Header::running, Authors::side_by_side, false, false, "mathptmx", "\\Large", false, true},
};

// Layouts of the third round, read once the rules were set: the same kinds in other fonts, sizes
// and combinations.
const std::vector<Layout> kHeldOutLayouts = {
    {"ho-and-line", Header::version, Authors::one_line_and, false, true, "helvet", "\\Large"},
    {"ho-six-names-tight", Header::none, Authors::six_names, false, true, "mathpazo", "\\LARGE"},
    {"ho-two-col-marks", Header::running, Authors::marks, true, true, "charter", "\\LARGE"},
    {"ho-stacked", Header::journal, Authors::stacked, false, false, "", "\\LARGE", true, true},
    {"ho-side-by-side", Header::preprint, Authors::side_by_side, true, false, "mathpazo", "\\huge", false},
    {"ho-commas", Header::version, Authors::one_line_commas, false, false, "bookman", "\\Large"},
};

// Puts a backslash before & % _ and #, so "R&D_1" becomes "R\&D\_1". Backslash, braces, $, ^ and ~
// pass unchanged, so this is for plain text only. It is applied to the affiliations; titles and
// names go into the source as they are.
std::string tex_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&' || c == '%' || c == '_' || c == '#') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// TeX for the names and affiliations; the same seed gives the same people. In the fmt strings "{{"
// and "}}" stand for single TeX braces. The \par inside each group matters: TeX takes the line
// spacing in force where a paragraph ends, so it has to end before the group closes and the font
// size goes back.
std::string author_block(const Layout& layout, std::size_t seed) {
  // The seed sets the first person and k steps on by 7. With seed 1 the six names are entries 5,
  // 12, 19, 2, 9 and 16 of the 24.
  auto person = [&](std::size_t k) { return kPeople[(seed * 5 + k * 7) % kPeople.size()]; };
  // The gap between title and authors. At 1pt the author line follows the title almost like
  // another line of it.
  const std::string sep = layout.tight ? "\\vspace{1pt}\n" : "\\vspace{14pt}\n";
  switch (layout.authors) {
    case Authors::one_line_and:
      return sep + fmt::format("{{\\large {} and {}\\par}}\\vspace{{4pt}}\n{{\\small {}\\\\{}\\par}}\n",
                               person(0).first, person(1).first, tex_escape(person(0).second),
                               tex_escape(person(1).second));
    case Authors::one_line_commas:
      return sep + fmt::format("{{\\large {}, {} and {}\\par}}\\vspace{{4pt}}\n{{\\small {}\\par}}\n", person(0).first,
                               person(1).first, person(2).first, tex_escape(person(0).second));
    case Authors::six_names:
      return sep + fmt::format("{{\\large {}, {}, {}, {}, {} and {}\\par}}\\vspace{{4pt}}\n{{\\small {}\\par}}\n",
                               person(0).first, person(1).first, person(2).first, person(3).first, person(4).first,
                               person(5).first, tex_escape(person(0).second));
    case Authors::side_by_side:
      // Each cell of a tabular is a group of its own, so \large for a name does not reach the next
      // cell. The affiliations are cut to 40 characters, which limits the width of the two
      // columns.
      return sep + fmt::format(
                       "\\begin{{tabular}}{{c@{{\\hspace{{3em}}}}c}}\\large {} & \\large {}\\\\ \\small {} & \\small "
                       "{}\\end{{tabular}}\\par\n",
                       person(0).first, person(1).first, tex_escape(person(0).second).substr(0, 40),
                       tex_escape(person(1).second).substr(0, 40));
    case Authors::stacked:
      return sep + fmt::format("{{\\large {}\\par}}{{\\small {}\\par}}\\vspace{{6pt}}{{\\large {}\\par}}{{\\small {}\\par}}\n",
                               person(0).first, tex_escape(person(0).second), person(1).first,
                               tex_escape(person(1).second));
    case Authors::marks:
      // The third person shares the first affiliation and has the star of the corresponding
      // author, so three names go with two affiliations.
      return sep + fmt::format(
                       "{{\\large {}$^{{1}}$, {}$^{{2}}$ and {}$^{{1,*}}$\\par}}\\vspace{{4pt}}\n{{\\small $^1${}\\\\ "
                       "$^2${}\\\\ $^*$Corresponding author\\par}}\n",
                       person(0).first, person(1).first, person(2).first, tex_escape(person(0).second),
                       tex_escape(person(1).second));
  }
  return "";
}

// TeX for the line above the title, with a gap after it. The numbers are worked out from the seed
// so that pages differ but can be made again: seed 5 gives "Version 3.5-2, March 2023". The years
// stay between 2018 and 2023, so the fixed "20" always gets two digits after it.
std::string header_block(Header header, std::size_t seed) {
  switch (header) {
    case Header::none:
      return "";
    case Header::version:
      return fmt::format("{{\\small Version {}.{}-{}, {} 20{}\\par}}\\vspace{{10pt}}\n", 1 + seed % 3, seed % 10,
                         2 + seed % 5, seed % 2 ? "March" : "November", 18 + seed % 6);
    case Header::running:
      // Seed 3 gives year 2021, volume 13 and pages 121 to 142; the range always spans the same
      // 21.
      return fmt::format("{{\\small Journal of Computational Statistics (20{}) {}:{}--{}\\par}}\\vspace{{12pt}}\n",
                         18 + seed % 6, 10 + seed, 100 + 7 * seed, 121 + 7 * seed);
    case Header::preprint:
      return "{\\small Preprint, under review\\par}\\vspace{12pt}\n";
    case Header::journal:
      // Seed 3 gives number 2022-04; the second part runs from 01 to 12.
      return fmt::format("{{\\small\\itshape Technical Report No. 20{}-{:02}\\par}}\\vspace{{12pt}}\n", 19 + seed % 5,
                         1 + seed % 12);
  }
  return "";
}

// Builds the whole source of one page. Header line, title, authors and date are collected in
// `front` first, because a two-column page has to pass them as one argument.
std::string layout_tex(const Layout& layout, std::size_t seed, const std::pair<std::string, std::string>& title) {
  std::string tex = fmt::format("\\documentclass[11pt,a4paper{}]{{article}}\n", layout.two_column ? ",twocolumn" : "");
  tex += "\\usepackage[margin=2.4cm]{geometry}\n";
  if (!layout.font.empty()) tex += fmt::format("\\usepackage{{{}}}\n", layout.font);
  // The helvet package only changes the sans-serif family. Without this line the page would still
  // be set in the roman font.
  if (layout.font == "helvet") tex += "\\renewcommand{\\familydefault}{\\sfdefault}\n";
  tex += "\\pagestyle{empty}\n\\begin{document}\n";
  std::string front = "\\begin{center}\n" + header_block(layout.header, seed);
  front += fmt::format("{{{}{} {}{}\\par}}\n", layout.title_size, layout.bold ? "\\bfseries" : "", title.first,
                       title.second.empty() ? "" : "\\\\ " + title.second);
  front += author_block(layout, seed);
  // An even seed gives October and an odd one June; seed 10 prints "October 21, 2019".
  if (layout.date) front += fmt::format("\\vspace{{8pt}}{{\\small {} 20{}\\par}}\n", seed % 2 ? "June 3," : "October 21,", 19 + seed % 5);
  front += "\\end{center}\n\\vspace{10pt}\n";
  if (layout.two_column) {
    // The optional argument of \twocolumn is set across both columns. The command starts a new
    // page, so it has to come before any other text. The abstract follows it and stands in the
    // first column.
    tex += "\\twocolumn[" + front + "]\n";
  } else {
    tex += front;
  }
  tex += "\\begin{abstract}\n";
  for (int k = 0; k < 2; ++k) tex += kBody;
  tex += "\n\\end{abstract}\n\\section{Introduction}\n";
  // The blank line after each copy ends the paragraph. Text that runs on to page 2 does not
  // matter, since make_scan() renders page 1 only.
  for (int k = 0; k < (layout.two_column ? 7 : 4); ++k) tex += std::string(kBody) + "\n\n";
  tex += "\\end{document}\n";
  return tex;
}

// The true title as one line: the break between the two parts becomes a blank, as in "Model
// Selection and Inference after Variable Screening".
std::string plain_title(const std::pair<std::string, std::string>& title) {
  return title.second.empty() ? title.first : title.first + " " + title.second;
}

// Three rounds of twelve pages: all of kLayouts in each of the first two, then the six held-out
// layouts twice. `k` runs from 0 to 35 over all rounds and picks the title, so the last twelve of
// the 36 titles meet the held-out layouts. Adding a layout or a title shifts that pairing.
std::vector<Scan> layout_scans(const fs::path& dir, const fs::path& work, const std::string& only) {
  std::vector<Scan> out;
  std::size_t k = 0;
  for (std::size_t round = 0; round < 3; ++round) {
    const auto& layouts = round < 2 ? kLayouts : kHeldOutLayouts;
    // `k` moves on in the loop header, so pages skipped by `only` or by a failure still use up
    // their number. A page therefore keeps its title, seed and name when it is made alone.
    for (std::size_t l = 0; l < layouts.size() * (round < 2 ? 1 : 2); ++l, ++k) {
      const Layout& layout = layouts[l % layouts.size()];
      const auto& title = kTitles[k % kTitles.size()];
      const std::string name = fmt::format("{:02}-{}", k, layout.name);
      if (!only.empty() && name.find(only) == std::string::npos) continue;
      // A folder for each page keeps the .aux and .log files of the pdflatex runs apart.
      const fs::path tex_dir = work / name;
      fs::create_directories(tex_dir);
      // The unnamed stream is closed at the end of this statement, so the source is fully on disk
      // before pdflatex opens it.
      std::ofstream(tex_dir / "paper.tex") << layout_tex(layout, k, title);
      // -halt-on-error makes the first TeX error end the run with a failure that run_tool() can
      // see. One pass is enough, as the source has no references or table of contents.
      if (!run_tool({"pdflatex", "-interaction=batchmode", "-halt-on-error", "paper.tex"}, tex_dir)) continue;
      // Twelve layouts are a multiple of the three resolutions, so `k` alone would give a layout
      // the same dpi in both rounds. Adding the round shifts it: "version-above" is k = 2 in the
      // first round, at 300 dpi, and k = 14 in the second, where 15 % 3 = 0 gives 150.
      const int dpi = dpi_for(k + round);
      const fs::path scan = dir / fmt::format("{}-{}dpi.pdf", name, dpi);
      if (make_scan(tex_dir / "paper.pdf", dpi, scan, work)) out.push_back({"layouts", scan.stem().string(), scan, plain_title(title)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The two roads
// ---------------------------------------------------------------------------------------------

std::optional<std::string> document_import_title(const fs::path& pdf) {
  // Only the path is given, with no further hints. When the import fails, the error goes to stderr
  // and the nullopt makes run() count the file as wrong and as not agreeing.
  auto result = import::import_pdf_document_text({}, pdf.string(), std::nullopt, std::nullopt);
  if (!result) {
    std::fprintf(stderr, "document import of %s: %s\n", pdf.c_str(), result.error().c_str());
    return std::nullopt;
  }
  return result->suggested_title;
}

std::string library_import_title(const fs::path& pdf) {
  auto pages = pdf::extract_text_by_pages(pdf.string());
  // A file whose text cannot be extracted goes on with an empty list of pages, so the cover OCR
  // can still supply a title. Unlike the document import, this road always returns a string, which
  // may be empty.
  auto sources = metadata::gather_title_sources(pdf.string(), pages ? *pages : std::vector<std::string>{},
                                                     pdf.stem().string(), metadata::default_cover_ocr());
  return metadata::choose_title_and_abstract(sources).title;
}

// The cover's title band and the document import's first page as read, line by line with the
// line boxes (top and height in thousandths of the page), for looking into a wrong title.
void dump(const fs::path& pdf) {
  auto renderer = pdf::load_pdfium();
  auto engine = pdf::load_ocr_engine();
  if (!renderer || !engine) return;
  auto page = pdf::render_pdf_page(**renderer, pdf.string(), 1, pdf::kCoverRenderWidth);
  if (!page) return;
  // Lets the renderer go once the page is drawn. ocr_region() still reads `page` after this, so
  // the image must not depend on the renderer.
  renderer->reset();
  auto block = pdf::ocr_region(**engine, *page, pdf::kCoverTitleBand);
  // These boxes are multiplied by the size of the rendered page, so they print as pixels: top,
  // height, left, width. The lines of the first page below are multiplied by 1000 instead. In
  // both, -1 stands for a line without a box.
  if (block)
    for (const auto& line : block->lines)
      std::printf("    cover %6.1f %5.1f %6.1f %6.1f | %s\n", line.bbox ? line.bbox->y * page->height : -1.0,
                  line.bbox ? line.bbox->height * page->height : -1.0, line.bbox ? line.bbox->x * page->width : -1.0,
                  line.bbox ? line.bbox->width * page->width : -1.0, line.normalized_text.c_str());
  // Imports the file a second time, because run() keeps only the title of the first import.
  auto result = import::import_pdf_document_text({}, pdf.string(), std::nullopt, std::nullopt);
  if (!result || result->structured_pages.empty()) return;
  std::printf("    suggested author: %s\n    first page: %.400s\n", result->suggested_author.value_or("<none>").c_str(),
              result->pages.front().c_str());
  int shown = 0;
  for (const auto& b : result->structured_pages.front().blocks)
    for (const auto& line : b.lines) {
      // Prints 15 lines, for `shown` from 0 to 14. The return at the sixteenth leaves both loops
      // at once.
      if (shown++ > 14) return;
      std::printf("    page  %4.0f %3.0f | %s\n", line.bbox ? line.bbox->y * 1000 : -1.0,
                  line.bbox ? line.bbox->height * 1000 : -1.0, line.normalized_text.c_str());
    }
}

// Set by main() for --dump; run() then calls dump() after each file.
bool g_dump = false;

// `agree` is counted apart from the other two: when both roads give the same wrong title, it goes
// up and they do not.
struct Tally {
  int files = 0, document_right = 0, library_right = 0, agree = 0;
};

// Sends each file through both roads, one after the other, prints a line for it and adds to the
// counts of its set; the totals over all sets come last. Wrong titles are only reported and do not
// change the exit code.
void run(const std::vector<Scan>& scans, const std::string& heading) {
  std::map<std::string, Tally> by_set;
  std::printf("\n== %s ==\n", heading.c_str());
  for (const Scan& scan : scans) {
    const auto start = std::chrono::steady_clock::now();
    const auto document = document_import_title(scan.pdf);
    const auto doc_done = std::chrono::steady_clock::now();
    const std::string library = library_import_title(scan.pdf);
    const auto lib_done = std::chrono::steady_clock::now();
    const bool doc_ok = document && same_title(*document, scan.title);
    const bool lib_ok = same_title(library, scan.title);
    // Compares the two roads with each other and not with the true title. A failed document import
    // never agrees, even when the library title is empty.
    const bool agree = document && same_title(*document, library);
    // The first file of a set creates its entry, with all counts at zero.
    Tally& t = by_set[scan.set];
    ++t.files;
    t.document_right += doc_ok;
    t.library_right += lib_ok;
    t.agree += agree;
    using ms = std::chrono::milliseconds;
    std::printf("%-48s doc %-5s lib %-5s %s  (%lld / %lld ms)\n", scan.name.c_str(), doc_ok ? "right" : "WRONG",
                lib_ok ? "right" : "WRONG", agree ? "same" : "DIFFER",
                static_cast<long long>(std::chrono::duration_cast<ms>(doc_done - start).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(lib_done - doc_done).count()));
    if (!doc_ok || !lib_ok || !agree) {
      std::printf("    true \"%s\"\n    doc  \"%s\"\n    lib  \"%s\"\n", scan.title.c_str(),
                  document.value_or("<none>").c_str(), library.c_str());
    }
    // Comes after both times are taken, so the extra rendering and import are not part of them.
    if (g_dump) dump(scan.pdf);
    // A long run shows its progress even when the output goes to a pipe or file, and the lines
    // keep their place among the messages on stderr.
    std::fflush(stdout);
  }
  Tally all;
  for (const auto& [set, t] : by_set) {
    std::printf("[%s] %s: %d files; document import right %d, library import right %d, same title %d\n",
                heading.c_str(), set.c_str(), t.files, t.document_right, t.library_right, t.agree);
    all.files += t.files;
    all.document_right += t.document_right;
    all.library_right += t.library_right;
    all.agree += t.agree;
  }
  // With no files, as when --only matches nothing, the share is printed as 0.0 instead of dividing
  // by zero. 34 right of 36 prints 94.4%.
  std::printf("[%s] all: %d files; document import right %d (%.1f%%), library import right %d (%.1f%%), same title %d\n",
              heading.c_str(), all.files, all.document_right, all.files ? 100.0 * all.document_right / all.files : 0.0,
              all.library_right, all.files ? 100.0 * all.library_right / all.files : 0.0, all.agree);
}

}  // namespace

// Exit code 2 stands for an unknown argument, 1 for missing OCR models and 0 for a finished run,
// however many titles were wrong.
int main(int argc, char** argv) {
  std::string set = "all";
  std::string only;
  std::optional<fs::path> keep;
  bool born_digital = false;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg.starts_with("--set=")) {
      // The number in substr() is the length of the prefix, 6 for "--set=" and 7 for the two
      // below, so it has to change together with the option's name.
      set = arg.substr(6);
    } else if (arg.starts_with("--only=")) {
      only = arg.substr(7);
    } else if (arg.starts_with("--keep=")) {
      keep = fs::path(arg.substr(7));
    } else if (arg == "--dump") {
      g_dump = true;
    } else if (arg == "--born-digital") {
      born_digital = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const fs::path resources = fs::path(PAPYREL_RESOURCES_DIR) / "ocr";
  // Only the dictionary is looked for, as a sign that the OCR files were put into the build; the
  // models themselves are not checked one by one.
  if (!fs::exists(resources / "en_dict.txt")) {
    std::fprintf(stderr, "OCR models are not in the build's resources\n");
    return 1;
  }
  // Has to come before the first import or OCR call. The last argument replaces a value already
  // set in the shell, so the run uses the models of this build.
  setenv("PAPYREL_OCR_MODEL_DIR", resources.c_str(), 1);
  const fs::path root = bench::temp_root("papyrel-scan-titles");
  // --keep applies to the scans alone; the TeX folders and page.ppm stay under the temporary root.
  const fs::path dir = keep ? *keep : root / "scans";
  const fs::path work = root / "work";
  fs::create_directories(dir);
  fs::create_directories(work);

  if (born_digital) {
    // The originals go in unrendered, with their own text layer, so their results can be held
    // against those of the scans.
    std::vector<Scan> originals;
    for (const std::string s : {"rvignettes-jss", "publisher-templates"}) {
      std::ifstream in(fs::path(PAPYREL_TESTDATA_DIR) / s / "groundtruth.json");
      if (!in) continue;
      for (const auto& r : nlohmann::json::parse(in)) {
        const fs::path pdf = fs::path(PAPYREL_TESTDATA_DIR) / s / r.value("pdf", "");
        // Here `only` is matched against the file name of the PDF, while sample_scans() matches it
        // against the id in the list.
        if (fs::exists(pdf) && (only.empty() || pdf.stem().string().find(only) != std::string::npos))
          originals.push_back({s, pdf.stem().string(), pdf, r.value("title_plain", "")});
      }
    }
    run(originals, "born-digital");
  }
  // All scans of a group are made before the first of them is read, so its result lines start only
  // after the rendering is done. A value of --set other than the three known ones makes no scans.
  if (set == "samples" || set == "all") run(sample_scans(dir, work, only), "scans of the sample papers");
  if (set == "layouts" || set == "all") run(layout_scans(dir, work, only), "scans of other layouts");
  return 0;
}

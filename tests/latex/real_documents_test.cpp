// The documents researchers write every day, through compile_latex on the real `papyrel serve`
// with TeX Live, each beside plain `latexmk -xelatex` on the same file in the same run: what
// latexmk compiles previews "Ok" with the same text; an empty document answers the empty-document
// text; a bibliography file that is not there still gives the preview, with a warning naming it;
// the error summary and the saved log hold each line once; and a host killed in the middle of an
// endless compile leaves no TeX process behind and no work folder after its next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "latex/engine_processes.h"
#include "latex/real_engine_fixture.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "support/standard_tools.h"
#include "utils/encoding.h"
#include "utils/process.h"
#include "utils/text.h"

namespace papyrel::latex {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ServeOptions;
using testing::ServeSession;

namespace fs = std::filesystem;

// The defaults describe a run that never started: an exit code no successful run gives, no PDF and
// no text.
struct PlainRun {
  int exit_code = -1;
  bool pdf = false;
  std::string text;
};

class RealDocuments : public RealEngineFixture {
 protected:
  // The tools named here are looked up in SetUp, which skips the test when one is not found.
  RealDocuments() : RealEngineFixture({"latexmk", "pdftotext"}) {}

  // Plain `latexmk -xelatex` on `source` in a folder of its own.
  PlainRun plain_latexmk(const std::string& name, const std::string& source) {
    // The folder lies apart from work_tmp(), where the host's engine works, so the plain run
    // leaves nothing among the host's files.
    const fs::path dir = tmp_ / "plain" / name;
    fs::create_directories(dir);
    testing::write_text(dir / "main.tex", source);
    utils::ProcessOptions o;
    o.working_dir = dir;
    o.stdin_from_dev_null = true;
    o.timeout = 300s;
    // "-norc" keeps latexmk from reading configuration files, so the settings of the machine
    // cannot shift the comparison. "-halt-on-error" ends the run at the first TeX error, and
    // nonstopmode keeps TeX from waiting for an answer at the terminal.
    auto run = utils::run_process(
        {"latexmk", "-norc", "-xelatex", "-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape", "main.tex"},
        o);
    PlainRun plain;
    if (!run) return plain;
    plain.exit_code = run->exit_code;
    // The PDF is looked for whatever the exit code, because latexmk can fail a run and still leave
    // one, as it does with a missing bibliography.
    plain.pdf = fs::exists(dir / "main.pdf");
    if (plain.pdf) plain.text = pdf_text(dir / "main.pdf");
    return plain;
  }

  // The text of the PDF an "Ok" answer carries inline.
  std::string answer_text(const Answer& a, const std::string& name) { return pdf_text(save_answer_pdf(a, name)); }
};

// The name serves both as the trace of a failure and as the folder of the plain run, so it must be
// unique within a test and usable as a folder name.
struct Document {
  std::string name;
  std::string source;
};

// The preamble must bring its own final newline, since "\begin{document}" follows it directly; the
// body gets one here. Tests that check a line number in an error count on this layout.
std::string article(const std::string& preamble, const std::string& body) {
  return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body + "\n\\end{document}\n";
}

TEST_F(RealDocuments, StandardMathsAndPackagesPreviewLikePlainLatexmk) {
  // Several rows hold valid text that resembles a mistake: "\nuhat" begins like "\nu" and
  // "\Sigmaraw" like "\Sigma", yet both are the user's own macros. In the last row, the lone
  // dollars in the comment and in the verbatim text must not open maths.
  const std::vector<Document> documents = {
      {"equation accents", article("\\usepackage{amsmath}\n",
                                   "\\begin{equation} \\hat\\beta = (X^\\top X)^{-1} X^\\top y \\end{equation}")},
      {"align accents",
       article("\\usepackage{amsmath}\n",
               "\\begin{align} \\tilde \\rho &= \\bar\\theta + \\check\\alpha \\\\ \\vec\\gamma &= \\dot\\phi_1 "
               "\\end{align}")},
      {"display brackets and bm",
       article("\\usepackage{amsmath,bm}\n", "\\[ \\bm\\beta = \\boldsymbol\\mu + \\mathbf{x}\\,\\bm{\\Sigma} \\]")},
      {"double dollars", article("", "$$\\hat\\lambda_n = \\frac{1}{n}\\sum_i x_i$$")},
      {"inline maths", article("", "The estimate $\\hat\\beta_1$, $\\widehat\\sigma^2$ and \\(\\tilde\\rho\\).")},
      {"user macros named like Greek letters",
       article("\\usepackage{amsmath}\n\\def\\nuhat{\\hat\\nu}\n\\newcommand{\\Sigmaraw}{\\Sigma_{\\mathrm{raw}}}\n"
               "\\newcommand\\SigmaK{\\Sigma_K}\n\\newcommand{\\betavec}{\\boldsymbol{\\beta}}\n",
               "$\\nuhat + \\Sigmaraw + \\SigmaK + \\betavec$ and $\\Sigmaraw$.")},
      {"numprint", article("\\usepackage{numprint}\n", "Count: \\numprint{1193} and \\numprint{1234567.89}.")},
      {"number", article("", "Page \\number\\value{page}, sum \\the\\numexpr 2+3\\relax, and \\romannumeral 12.")},
      {"hyperref", article("\\usepackage{hyperref}\n",
                           "\\section{Intro}\\label{sec:intro}\nSee \\href{https://example.org/a_b}{the site}, "
                           "Section~\\ref{sec:intro} and \\url{https://example.org/x_y}.")},
      {"theorem with maths", article("\\usepackage{amsmath,amsthm}\n\\newtheorem{theorem}{Theorem}\n",
                                     "\\begin{theorem}[Bound] For all $\\epsilon > 0$ there is $\\delta$ with "
                                     "$|\\hat\\theta_n - \\theta| < \\epsilon$.\n\\end{theorem}\n\\begin{proof} Take "
                                     "$\\delta = \\epsilon/2$. \\end{proof}")},
      {"standard packages",
       article("\\usepackage{amsmath,bm,booktabs,siunitx,tikz,numprint}\n\\usepackage[numbers]{natbib}\n"
               "\\usepackage{hyperref}\n",
               "\\SI{9.81}{\\metre\\per\\second\\squared} and \\num{12345}.\n"
               "\\begin{tabular}{lr}\\toprule a & b\\\\ \\midrule 1 & 2\\\\ \\bottomrule\\end{tabular}\n"
               "\\begin{tikzpicture}\\draw (0,0) -- (1,1);\\end{tikzpicture}\nAs shown by \\citet{smith}.\n"
               "\\begin{thebibliography}{1}\\bibitem[Smith(2020)]{smith} A. Smith. Title. 2020."
               "\\end{thebibliography}")},
      {"comments and units", article("\\usepackage{amsmath}\n\\newcommand{\\unit}[1]{\\,\\mathrm{#1}}\n",
                                     "% costs 5$ per run\nA mass of $5\\unit{kg}$ and $M_\\mathrm{HAC}$.\n"
                                     "\\begin{verbatim}\nx_1 = $a\n\\end{verbatim}")},
  };
  // One host serves the whole table, so each later document also shows that earlier compiles left
  // nothing that disturbs it.
  ServeSession serve(options());
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.name);
    const PlainRun plain = plain_latexmk(doc.name, doc.source);
    // An assertion ends the whole test, not just this turn of the loop, so the documents after a
    // failing one are not tried.
    ASSERT_EQ(plain.exit_code, 0) << "the table holds only documents plain latexmk compiles";
    Answer a = serve.call("compile_latex", {{"source", doc.source}}, 300s);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.value["status"], "Ok") << a.value.dump();
    // A message beside "Ok" would be a warning, as in the missing bibliography test; these
    // documents must give none.
    EXPECT_FALSE(a.value.contains("message")) << a.value.dump();
    // The extracted text is compared rather than the files, since two PDFs of the same document
    // can differ in details such as their creation time.
    EXPECT_EQ(answer_text(a, "preview"), plain.text);
  }
}

TEST_F(RealDocuments, UnicodeGreekInMathsPreviews) {
  const std::string source =
      article("", "$\\hat \xCE\xB1 + \xCE\xB2_1 \xE2\x89\xA4 \\bar \xCE\xB3$ and \xCE\xB1 in text.");
  ServeSession serve(options());
  Answer a = serve.call("compile_latex", {{"source", source}}, 300s);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value["status"], "Ok") << a.value.dump();
  const std::string text = answer_text(a, "unicode");
  // Each character is searched for on its own, so the order, the spacing and the accents in the
  // extracted text do not matter.
  for (const char* letter : {"\xCE\xB1", "\xCE\xB2", "\xCE\xB3", "\xE2\x89\xA4"})
    EXPECT_NE(text.find(letter), std::string::npos) << letter << " missing from " << text;
}

TEST_F(RealDocuments, EmptyDocumentAnswersTheEmptyDocumentText) {
  const std::string empty_text =
      "LaTeX compilation failed: the document is empty. Add some content between \\\\begin{document} and "
      "\\\\end{document} before compiling.";
  // The second body is not blank as source, but a comment, a label and empty lines put nothing on
  // a page, so it must get the same answer as the first.
  const std::vector<Document> documents = {
      {"nothing between", "\\documentclass{article}\n\\begin{document}\n\\end{document}\n"},
      {"comments and a label only",
       "\\documentclass{article}\n\\usepackage{amsmath}\n\\begin{document}\n% to do\n\\label{x}\n\n\\end{document}\n"},
  };
  ServeSession serve(options());
  for (const auto& doc : documents) {
    SCOPED_TRACE(doc.name);
    const PlainRun plain = plain_latexmk(doc.name, doc.source);
    // The plain run confirms that TeX itself produces no PDF here, so the answer expected below
    // does not hide a usable preview.
    EXPECT_NE(plain.exit_code, 0);
    EXPECT_FALSE(plain.pdf);
    Answer a = serve.call("compile_latex", {{"source", doc.source}}, 300s);
    ASSERT_TRUE(a.ok) << a.error;
    // The whole object is compared, so an additional field would fail as well. The extra
    // parentheses keep the preprocessor from splitting the macro's arguments at the commas inside
    // the braces.
    EXPECT_EQ(a.value, (nlohmann::ordered_json{{"status", "Err"}, {"message", empty_text}}));
  }
  // A document whose first page fails is not empty: its error is answered.
  Answer broken = serve.call("compile_latex", {{"source", article("", "\\undefinedthing")}}, 300s);
  ASSERT_TRUE(broken.ok) << broken.error;
  EXPECT_NE(broken.value["message"].get<std::string>().find("Undefined control sequence"), std::string::npos);
}

TEST_F(RealDocuments, MissingBibliographyStillPreviewsAndNamesTheFile) {
  const std::string source = article("\\usepackage[numbers]{natbib}\n",
                                     "As shown by \\citet{smith} and \\cite{jones}.\n"
                                     "\\bibliographystyle{plainnat}\n\\bibliography{refs}");
  const PlainRun plain = plain_latexmk("missing bib", source);
  EXPECT_NE(plain.exit_code, 0);  // latexmk fails the run, yet writes the PDF
  ASSERT_TRUE(plain.pdf);
  ServeSession serve(options());
  Answer a = serve.call("compile_latex", {{"source", source}}, 300s);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value["status"], "Ok") << a.value.dump();
  // The source says only "refs"; the warning must name the file with its extension.
  EXPECT_EQ(a.value["message"], "Bibliography file not found: refs.bib. The preview shows \"?\" for its citations.");
  const std::string text = answer_text(a, "bib");
  // Matching the plain text shows that the preview is complete, and the check after it that the
  // unresolved citations really print as "?".
  EXPECT_EQ(text, plain.text);
  EXPECT_NE(text.find("?"), std::string::npos) << text;

  // With a TeX error besides, the error is the answer.
  Answer broken = serve.call(
      "compile_latex",
      {{"source", article("\\usepackage{natbib}\n", "\\cite{a} \\undefinedthing\n\\bibliography{refs}")}}, 300s);
  ASSERT_TRUE(broken.ok) << broken.error;
  EXPECT_EQ(broken.value["status"], "Err") << broken.value.dump();
}

TEST_F(RealDocuments, ErrorSummaryAndSavedLogHoldEachLineOnce) {
  const std::string source =
      article("\\usepackage{natbib}\n", "Text \\citep{nobody}.\n\nThis line has \\undefinedthing here.");
  ServeSession serve(options());
  Answer a = serve.call("compile_latex", {{"source", source}}, 300s);
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value["status"], "Err");
  const std::string message = a.value["message"];
  // Counts every place where the part begins, overlapping ones included, because the search
  // resumes one character after the last match.
  auto count = [&](const std::string& part) {
    std::size_t n = 0;
    for (auto pos = message.find(part); pos != std::string::npos; pos = message.find(part, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("! Undefined control sequence."), 1u) << message;
  EXPECT_EQ(count("l.6 This line has \\undefinedthing"), 1u) << message;
  EXPECT_EQ(count("Citation `nobody' on page 1 undefined"), 1u) << message;
  const std::string log = testing::read_text(app_data() / "logs" / "last-preview-tectonic.log");
  // An empty log would pass the loop below without checking a line.
  ASSERT_FALSE(log.empty());
  std::set<std::string> seen;
  for (auto line : utils::split_lines(log)) {
    // Lines that differ only in surrounding blanks count as repeats; blank lines may recur.
    const std::string trimmed = utils::trim(line);
    if (!trimmed.empty()) {
      EXPECT_TRUE(seen.insert(trimmed).second) << "repeated: " << trimmed;
    }
  }
}

TEST_F(RealDocuments, KilledHostLeavesNoEngineAndItsFolderGoesAtTheNextStart) {
  // The macro expands to itself and nothing else, so TeX loops without an error or growing memory.
  // Only an end from outside stops it.
  const std::string endless = article("", "\\def\\x{\\x}\\x");
  {
    ServeSession serve(options());
    // The request is sent without waiting for its answer, which would never come.
    serve.send("compile_latex", {{"source", endless}});
    ASSERT_TRUE(wait_for_engine(work_tmp()));
    // The engine is past latexmk's start: xelatex loops.
    ASSERT_TRUE(testing::eventually([&] {
      // The kernel's "comm" entry holds the process name and a newline, hence the trim. Waiting
      // for xelatex itself makes sure the kill strikes during the loop and not while latexmk is
      // still starting.
      for (int pid : processes_working_below(work_tmp()))
        if (utils::trim(testing::read_text("/proc/" + std::to_string(pid) + "/comm")) == "xelatex") return true;
      return false;
    }));
    serve.kill_hard();
    // The document loops for ever: an engine that goes ended with its host.
    EXPECT_TRUE(no_process_working_below_soon(work_tmp()));
  }
  EXPECT_FALSE(fs::is_empty(work_tmp()));  // the killed host could not remove its folder
  // The second host gets the same app data and temporary folder, so it meets what the killed one
  // left behind.
  ServeSession next(options());
  // This call starts no compile, so it adds no work folder of its own; its answer shows that the
  // new host is up before the folder is checked.
  Answer a = next.call("cancel_latex_compile");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(fs::is_empty(work_tmp()));
}

}  // namespace
}  // namespace papyrel::latex

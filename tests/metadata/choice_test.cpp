// The title and abstract choice at import and its plausibility tests.
#include <gtest/gtest.h>

#include "metadata/metadata.h"

namespace papyrel::metadata {
namespace {

std::string words(int n, std::string_view word) {
  std::string out;
  for (int k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    out.append(word);
  }
  return out;
}

TEST(NormalizeForMatch, DropsEverythingButLettersAndDigits) {
  EXPECT_EQ(normalize_for_match("  Graphene-Growth,\n on COPPER! 2 "), "graphenegrowthoncopper2");
  EXPECT_EQ(normalize_for_match("Ünïcode İ"), "ünïcodei̇");
}

TEST(PlausibleTitle, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Graphene growth on copper foils", true},
      {"Short one", false},
      {"graphene", false},
      {"(Graphene growth on copper)", false},
      {"paper.dvi is a file name", true},
      {"Microsoft Word - paper.dvi", false},
      {"C:/papers/graphene growth", false},
      {"Growth of films \\ on copper", false},
      {"See https://example.org for graphene", false},
      {"Contact alice@example.org now", false},
      {"R E S E A R C H  A R T I C L E", false},
      {"Title of the A B S T R A C T page", false},
      {"Graphene growth on copper:", false},
      {"Research Article", false},
      {words(20, "alpha") + " beta", false},
      {words(20, "alpha") + ": beta", true},
      {"基于深度学习的图像识别方", true},
      {"基于深度学习的图像识别", false},
      // Code, captions, labels, formulas, dates and dated name lists are never titles.
      {"R> library(\"laeken\") R> data(\"eusilc\")", false},
      {"Figure 1:The jocci series and its fitted values", false},
      {"Table 2. Estimates of the variance model", false},
      {"Definition 2 of the estimator", false},
      {"x = 2y + 3z - 4w", false},
      {"Roger Koenker and Pin Ng February 18, 2021", false},
      {"February 18, 2021 at the workshop", false},
      {"expint__expint", false},
      {"The crisis of September 2008 and its aftermath", true},
      {"Table tennis rankings by Elo rating", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plausible_title(text), expected) << text;
}

TEST(PlausibleAbstract, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"We " + words(29, "study"), true},
      {"We " + words(28, "study"), false},
      {"we " + words(40, "study"), false},
      {"(" + words(35, "We") + ")", true},
      {"123 " + words(35, "we"), false},
      {"We " + words(10, "study") + " mail@example.org " + words(20, "study"), false},
      {"THIS WORK IS SUBJECT TO COPYRIGHT " + words(30, "x"), false},
      {"Keywords " + words(30, "x"), false},
      {"Volume editors " + words(30, "x"), false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plausible_abstract(text), expected) << text;
  std::string han;
  for (int k = 0; k < 60; ++k) han += "研";
  EXPECT_TRUE(is_plausible_abstract(han));
  EXPECT_FALSE(is_plausible_abstract(han.substr(3)));
}

TEST(TitleFromLeadingLines, TakesLinesUntilAName) {
  // A title set in sentence case runs on into its lines that start in lower case.
  EXPECT_EQ(title_from_leading_lines("12\nGraphene growth on copper foils\nunder low pressure conditions\nMaria Rossi\n"),
            "Graphene growth on copper foils under low pressure conditions");
  EXPECT_EQ(title_from_leading_lines("* Graphene Growth On Copper Foils\nUnder Low Pressure Conditions\nMaria Rossi\n"),
            "Graphene Growth On Copper Foils Under Low Pressure Conditions");
  // A fourth line is kept once taken, then the scan stops.
  EXPECT_EQ(title_from_leading_lines("Alpha Beta Gamma Delta\nEpsilon Zeta Eta Theta\nIota Kappa Lambda Mu\n"
                                     "Nu Xi Omicron Pi Rho\nSigma Tau Upsilon Phi\n"),
            "Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota Kappa Lambda Mu Nu Xi Omicron Pi Rho");
  EXPECT_EQ(title_from_leading_lines("Graphene Growth: : On Copper Foils:\n"), "Graphene Growth:  On Copper Foils");
}

// Cover OCR lines (no type sizes): a title in sentence case runs on into its lower-case lines, a
// one-word line closes it, and names end it whatever shape they take.
TEST(TitleFromLeadingLines, SentenceCaseLinesAndNames) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sentence case over three lines",
       "Penalized least squares versus generalized\nleast squares representations of linear mixed\nmodels\n"
       "Douglas Bates\nDepartment of Statistics\n",
       "Penalized least squares versus generalized least squares representations of linear mixed models"},
      {"a short lower-case last line, then a name with an initial",
       "network: A Package for Managing Relational Data\nin R\nCarter T. Butts\nUniversity of California\n",
       "network: A Package for Managing Relational Data in R"},
      {"a one-word last line", "Object-Oriented Computation of Sandwich\nEstimators\nAchim Zeileis\n",
       "Object-Oriented Computation of Sandwich Estimators"},
      {"names with initials on one line", "xts: Extensible Time Series\nJeffrey A. Ryan Joshua M. Ulrich\n",
       "xts: Extensible Time Series"},
      {"two names joined by and", "On the usage of the geepack\nSoren Hojsgaard and Ulrich Halekoh\n",
       "On the usage of the geepack"},
      {"a date line ends it",
       "Using the raschtree function for detecting\ndifferential item functioning in the Rasch model\n"
       "Updated May 2021\nCarolin Strobl\n",
       "Using the raschtree function for detecting differential item functioning in the Rasch model"},
      {"the abstract heading is no closing word", "Object-Oriented Computation of Sandwich\nAbstract\nWe do.\n",
       "Object-Oriented Computation of Sandwich"},
      {"strokes of a large title line read as lines of their own",
       "Applied Econometrics with R:\n1\nI\nC1:\nPackage Vignette and Errata\nChristian Kleiber\n",
       "Applied Econometrics with R: Package Vignette and Errata"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_leading_lines(c.text), c.expected) << c.name;
}

// Cover OCR lines with their boxes: the type size and the gap to the line above tell the title's
// lines from the lines around it. A line here is set in a type size `z` (a fraction of the page):
// its box is as high as the type and as wide as its letters.
pdf::StructuredLine boxed(const std::string& text, double top, double z, double left = 0.1) {
  pdf::StructuredLine line;
  line.normalized_text = text;
  line.raw_text = text;
  const double height = z * 0.95;
  line.bbox = pdf::BBox{left, top, z * 0.5 * static_cast<double>(text.size()) / 2.0, height};
  return line;
}

TEST(TitleFromOcrLines, TypeSizesAndGaps) {
  constexpr double kTitle = 0.028;  // title type
  constexpr double kSmall = 0.018;  // author, affiliation, banner type
  struct Case {
    const char* name;
    std::vector<pdf::StructuredLine> lines;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a version line above the title",
       {boxed("Version 3.2-4, November 2020", 0.05, kSmall), boxed("Bayesian Hierarchical Models for Sparse", 0.09, kTitle),
        boxed("Count Data", 0.125, kTitle), boxed("Marta Kowalczyk and Jonas Lindqvist", 0.17, kSmall)},
       "Bayesian Hierarchical Models for Sparse Count Data"},
      {"a banner above the title, whatever its words",
       {boxed("Quarterly Notes of the Applied Society", 0.05, kSmall),
        boxed("Robust Estimation of Variance Components", 0.09, kTitle), boxed("Wei Zhang", 0.13, kSmall)},
       "Robust Estimation of Variance Components"},
      {"a last title line of two capitalised words",
       {boxed("Dynamic Factor Models for High-Dimensional", 0.06, kTitle), boxed("Time Series", 0.095, kTitle),
        boxed("Tomas Herrera, Ingrid Solberg and Wei Zhang", 0.135, kSmall)},
       "Dynamic Factor Models for High-Dimensional Time Series"},
      {"a name right under the title, in smaller type",
       {boxed("Estimating Treatment Effects with Instrumental Variables", 0.06, kTitle),
        boxed("Jonas Lindqvist", 0.092, kSmall, 0.1), boxed("Wei Zhang", 0.092, kSmall, 0.5)},
       "Estimating Treatment Effects with Instrumental Variables"},
      {"a title shaped like names", {boxed("Regression Models and Survival Analysis", 0.06, kTitle),
                                     boxed("Priya Nair and Marta Kowalczyk", 0.1, kSmall)},
       "Regression Models and Survival Analysis"},
      {"names in the title's type never continue it",
       {boxed("Manuscript Title:", 0.06, kTitle), boxed("with Forced Linebreak*", 0.092, kTitle),
        boxed("Ann Author and Second Author", 0.124, kTitle)},
       "Manuscript Title: with Forced Linebreak"},
      {"a short first line in the title's type",
       {boxed("Extensions", 0.06, kTitle), boxed("How to Handle Custom File Formats", 0.094, kTitle),
        boxed("Ingo Feinerer", 0.14, kSmall)},
       "Extensions How to Handle Custom File Formats"},
      {"a footnote mark glued to the last word", {boxed("Sample Title: with Forced Linebreaka)", 0.06, kTitle),
                                                 boxed("A. Author and B. Author", 0.1, kSmall)},
       "Sample Title: with Forced Linebreak"},
      {"specks and strokes between title lines",
       {boxed("Conformal Prediction Intervals", 0.06, kTitle), boxed("\xE7\x99\xBE:", 0.09, kSmall),
        boxed("for Time Series Forecasts", 0.095, kTitle), boxed("Lucia Fernandez", 0.14, kSmall)},
       "Conformal Prediction Intervals for Time Series Forecasts"},
      {"a title that starts like an institution",
       {boxed("Institutional Investors, Markets and Prices", 0.06, kTitle), boxed("Wei Zhang", 0.1, kSmall)},
       "Institutional Investors, Markets and Prices"},
      {"the author line alone is no title",
       {boxed("Priya Nair and Marta Kowalczyk", 0.06, kSmall), boxed("Department of Statistics, University of Oslo", 0.09, kSmall)},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(title_from_ocr_lines(c.lines), c.expected) << c.name;
}

// Two words in a type larger than anything else that could be a title stand as the title when the
// cover gives nothing else ("xts FAQ").
TEST(ChooseTitleAndAbstract, ShortCoverTitleInTheLargestType) {
  TitleSources sources;
  sources.pages = {""};
  sources.fallback_title = "scan";
  sources.cover_ocr_lines = [] {
    return std::optional(std::vector<pdf::StructuredLine>{
        boxed("xts FAQ", 0.06, 0.03), boxed("xts Development Team", 0.1, 0.02), boxed("February 20, 2023", 0.13, 0.018)});
  };
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, "xts FAQ");
  EXPECT_FALSE(chosen.from_fallback);
}

// What a title read from a page's OCR must not be: the cover OCR is read instead.
TEST(PlausibleOcrTitle, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Extended Rasch Modeling: The R Package eRm", true},
      {"On the usage of the geepack Soren Hojsgaard and Ulrich Halekoh", false},
      {"Tatiana Benaglia Pennsylvania State University", false},
      {"Kurt Hornik Ludwig-Maximilians-", false},
      {"2 A Simple Example of Sparse Matrices", false},
      {"The lme4 package provides R functions to fit and analyze several", false},
      {"One demo per chapter is provided:", false},
      {"Models of Smith and Jones", true},
      {"Using the raschtree function for detecting differential item functioning in the Rasch model", true},
      {"Penalized least squares versus generalized least squares representations of linear mixed models", true},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(is_plausible_ocr_title(title), expected) << title;
}

TEST(ChooseDocumentTitle, Rules) {
  const std::string window = "Journal\nGraphene Growth on Copper Foils under Low Pressure\nMaria Rossi\n";
  // An Info title found on the page wins.
  EXPECT_EQ(choose_document_title(std::string("Something else entirely here"),
                                  std::string("Graphene growth on copper foils under low pressure"), std::nullopt,
                                  window, "file"),
            "Graphene growth on copper foils under low pressure");
  // A trailing series name is cut to the longest word prefix found on the page.
  EXPECT_EQ(choose_document_title(std::nullopt,
                                  std::string("Graphene Growth on Copper Foils under Low Pressure - Journal Name"),
                                  std::nullopt, window, "file"),
            "Graphene Growth on Copper Foils under Low Pressure");
  // A file name as Info title is rejected; the heuristic title stays.
  EXPECT_EQ(choose_document_title(std::string("Graphene growth on copper foils"), std::string("paper.dvi"),
                                  std::nullopt, window, "file"),
            "Graphene growth on copper foils");
  // A heuristic prefix of the second title gives way to it.
  EXPECT_EQ(choose_document_title(std::string("Graphene growth on copper foils"), std::nullopt,
                                  std::string("Graphene growth on copper foils under low pressure"), "", "file"),
            "Graphene growth on copper foils under low pressure");
  EXPECT_EQ(choose_document_title(std::nullopt, std::nullopt, std::nullopt, "", "file"), "file");
}

TEST(ChooseDocumentTitle, InfoTitleStandingAloneOnThePage) {
  // However short, an Info title printed as a line or a block of its own is the title, and beats
  // both the heuristic title and the file name.
  const std::string page = "xts FAQ\nxts Development Team\nFebruary 20, 2023\n\nHow do I install xts?\n";
  EXPECT_EQ(choose_document_title(std::string("How do I install xts?"), std::string("xts FAQ"), std::nullopt, page,
                                  "xts__xts-faq"),
            "xts FAQ");
  EXPECT_EQ(choose_document_title(std::nullopt, std::string("xts FAQ"), std::nullopt, page, "xts__xts-faq"), "xts FAQ");
  // A block of its own: the lines between blank lines.
  EXPECT_EQ(choose_document_title(std::nullopt, std::string("Article's Title (English)"), std::nullopt,
                                  "Journal\n\nArticle’s Title\n(English)\n\nFirst Last\n", "file"),
            "Article's Title (English)");
  // Found only inside a longer line, a short Info title is no title.
  EXPECT_EQ(choose_document_title(std::nullopt, std::string("xts FAQ"), std::nullopt, "About the xts FAQ pages\n", "file"),
            "file");
  // An unrelated Info title found only in the keyword line gives way to a heuristic title that
  // stands alone; one the heuristic title contains still wins as written.
  const std::string asme =
      "A LATEX TEMPLATE FOR ASME CONFERENCE PAPERS: asmeconf.cls\n\nABSTRACT This paper is an example of a template "
      "for typesetting papers.\n\nKeywords: ASME conference paper, LATEX Template, BIBTEX\n";
  EXPECT_EQ(choose_document_title(std::string("A LATEX TEMPLATE FOR ASME CONFERENCE PAPERS: asmeconf.cls"),
                                  std::string("ASME Conference Paper LaTeX Template"), std::nullopt, asme, "file"),
            "A LATEX TEMPLATE FOR ASME CONFERENCE PAPERS: asmeconf.cls");
  EXPECT_EQ(choose_document_title(std::string("A LATEX TEMPLATE FOR ASME CONFERENCE PAPERS: asmeconf.cls"),
                                  std::string("A LaTeX Template for ASME Conference Papers"), std::nullopt, asme, "file"),
            "A LaTeX Template for ASME Conference Papers");
}

TEST(ChooseTitleAndAbstract, PlausibleTitleBlockIsTheTitle) {
  const std::string abstract = "We " + words(40, "study");
  const std::string title = "Loss modeling features of actuar";
  TitleSources sources;
  // The plain text runs the title on into the author line; the Info title is a shorter form.
  sources.pages = {title + " Christophe Dutang Université Paris Dauphine\nAbstract\n" + abstract + "\n"};
  sources.info_title = "actuar loss modeling";
  sources.fallback_title = "actuar__modeling";
  FirstPageLayout layout;
  layout.title_block = title;
  layout.lines = {{title, 17.2f}, {"Christophe Dutang Université Paris Dauphine", 12.0f}};
  sources.first_page = layout;
  int alternate_calls = 0;
  sources.alternate_first_page = [&] {
    ++alternate_calls;
    return std::optional<std::string>();
  };
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, title);
  EXPECT_EQ(chosen.abstract, abstract);
  EXPECT_EQ(alternate_calls, 0);  // title and abstract settled: the second engine is not asked

  // An implausible title block (a caption) leaves the choice to the other sources; the heuristic
  // title is cut where the page drops to the author line's smaller type.
  layout.title_block = "Figure 1: Losses by year and line of business";
  sources.first_page = layout;
  sources.info_title.reset();
  EXPECT_EQ(choose_title_and_abstract(sources).title, title);
  EXPECT_EQ(alternate_calls, 1);

  // An abstract that starts with the block title sends the choice to the second engine's abstract.
  const std::string good = "We " + words(40, "measure");
  const std::string graphene = "Graphene growth on copper foils under low pressure";
  layout.title_block = graphene;
  layout.lines = {{graphene, 17.2f}, {"Maria Rossi", 12.0f}};
  sources.first_page = layout;
  sources.pages = {graphene + "\nMaria Rossi\nAbstract\n" + graphene + " " + words(40, "study") + "\n"};
  sources.alternate_first_page = [&] {
    ++alternate_calls;
    return std::optional<std::string>(graphene + "\nMaria Rossi\nAbstract\n" + good + "\n");
  };
  chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, graphene);
  EXPECT_EQ(chosen.abstract, good);
  EXPECT_EQ(alternate_calls, 2);
}

TEST(ChooseTitleAndAbstract, ProvidersAreCalledOnlyWhenNeeded) {
  const std::string abstract = "We " + words(40, "study");
  const std::string page = "Graphene growth on copper foils under low pressure\nMaria Rossi\nAbstract\n" + abstract + "\n";
  int alternate_calls = 0;
  int ocr_calls = 0;
  TitleSources sources;
  sources.pages = {page};
  sources.info_title = "Graphene growth on copper foils under low pressure";
  sources.fallback_title = "file";
  sources.alternate_first_page = [&] {
    ++alternate_calls;
    return std::optional<std::string>();
  };
  sources.cover_ocr_lines = [&] {
    ++ocr_calls;
    return std::optional<std::vector<pdf::StructuredLine>>();
  };
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, "Graphene growth on copper foils under low pressure");
  EXPECT_EQ(chosen.abstract, abstract);
  EXPECT_EQ(alternate_calls, 0);
  EXPECT_EQ(ocr_calls, 0);

  // Without an Info title the alternate page is always read.
  sources.info_title.reset();
  chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(alternate_calls, 1);
  EXPECT_EQ(ocr_calls, 0);
  EXPECT_EQ(chosen.title, "Graphene growth on copper foils under low pressure");
}

TEST(ChooseTitleAndAbstract, ScannedPdfFallsBackAndOcrHelps) {
  TitleSources sources;
  sources.pages = {"", ""};
  sources.fallback_title = "Document 3";
  auto chosen = choose_title_and_abstract(sources);  // empty providers yield nothing
  EXPECT_EQ(chosen.title, "Document 3");
  EXPECT_TRUE(chosen.from_fallback);
  EXPECT_EQ(chosen.abstract, std::nullopt);

  sources.cover_ocr_lines = [] { return std::optional(ocr_lines_from_text("Graphene Growth On Copper Foils\nMaria Rossi\n")); };
  chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, "Graphene Growth On Copper Foils");
  EXPECT_FALSE(chosen.from_fallback);
}

TEST(ChooseTitleAndAbstract, AbstractStartingWithTitleIsReplaced) {
  const std::string title = "Graphene growth on copper foils under low pressure";
  const std::string bad = title + " " + words(40, "study");
  const std::string good = "We " + words(40, "measure");
  TitleSources sources;
  sources.pages = {title + "\nMaria Rossi\nAbstract\n" + bad + "\n"};
  sources.fallback_title = "file";
  sources.alternate_first_page = [&] {
    return std::optional<std::string>(title + "\nMaria Rossi\nAbstract\n" + good + "\n");
  };
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, title);
  EXPECT_EQ(chosen.abstract, good);
}

}  // namespace
}  // namespace papyrel::metadata

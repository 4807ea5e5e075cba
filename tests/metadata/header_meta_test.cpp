// Running headers over page lists and the first page's front matter.
#include <gtest/gtest.h>

#include "metadata/header_meta.h"

#include <optional>
#include <string>
#include <vector>

namespace papyrel::metadata {
namespace {

// Exercises two steps on page text: removing lines that repeat across pages, and finding then
// cutting the title, author and date lines of a first page. The header tests build page lists,
// strip them in place and look at what each page still starts with. The front matter tests pass a
// page to analyze_front_matter and hand the result, with the same page text, to
// rewrite_front_matter, which drops the matched lines and keeps the rest. Single-line predicates
// are also checked directly.
std::vector<std::string> pages_with(std::size_t count, const std::vector<std::size_t>& header_pages,
                                    const std::string& header) {
  std::vector<std::string> pages;
  for (std::size_t p = 0; p < count; ++p) {
    // The page number makes each body's first line unique, so the header is the one opening line
    // that can repeat. The closing line is identical on each page, which is why callers check page
    // starts and not whole pages.
    std::string page = "Body of page " + std::to_string(p + 1) + "\nmore text";
    // Header indexes count from 0 while the body text counts from 1: index 0 puts the header above
    // "Body of page 1".
    if (std::find(header_pages.begin(), header_pages.end(), p) != header_pages.end()) page = header + "\n" + page;
    pages.push_back(page);
  }
  return pages;
}

// Compares a prefix, not a whole line. Generated bodies start with "Body", so a page counts here
// just when its header survived.
std::size_t pages_starting_with(const std::vector<std::string>& pages, const std::string& header) {
  std::size_t n = 0;
  for (const auto& p : pages)
    if (p.starts_with(header)) ++n;
  return n;
}

TEST(StripRunningHeaders, OnePageNeverChanges) {
  // The line repeats within the page, but repetition is measured across pages, so a single page
  // gives no evidence of a header.
  std::vector<std::string> pages = {"Header\nHeader\ntext\nHeader"};
  strip_running_headers(pages);
  EXPECT_EQ(pages[0], "Header\nHeader\ntext\nHeader");
}

TEST(StripRunningHeaders, TwoPages) {
  // The two headers differ in spacing alone and still match, so whitespace runs are collapsed
  // before comparing. The trailing line breaks disappear from the result as well.
  std::vector<std::string> pages = {"Journal  of   Things\nfirst\r\n", "Journal of Things\nsecond\n"};
  strip_running_headers(pages);
  EXPECT_EQ(pages[0], "first");
  EXPECT_EQ(pages[1], "second");
  // Digits count in the comparison: "Page 1" and "Page 2" are different lines, so neither repeats
  // and the text stays.
  std::vector<std::string> numbered = {"Page 1\nfirst", "Page 2\nsecond"};
  strip_running_headers(numbered);
  EXPECT_EQ(numbered[0], "Page 1\nfirst");
}

TEST(StripRunningHeaders, ThresholdOnThreeAndTenPages) {
  // Page 1 is left out of the count but is stripped with the others. Here pages 2 and 3 give a
  // count of 2, which is enough; in the next case page 2 alone gives 1, and both headers stay.
  auto three = pages_with(3, {0, 1, 2}, "Running head");
  strip_running_headers(three);
  EXPECT_EQ(pages_starting_with(three, "Running head"), 0u);
  auto three_missing = pages_with(3, {0, 1}, "Running head");
  strip_running_headers(three_missing);
  EXPECT_EQ(pages_starting_with(three_missing, "Running head"), 2u);

  auto ten = pages_with(10, {0, 1, 2, 3, 4, 5, 6}, "Running head");  // pages 2..7 and page 1
  strip_running_headers(ten);
  EXPECT_EQ(pages_starting_with(ten, "Running head"), 0u);
  // Counting page 1 as well would give 6 and reach the threshold, so this case pins down that it
  // is excluded.
  auto ten_short = pages_with(10, {0, 1, 2, 3, 4, 5}, "Running head");  // pages 2..6: 5 counts < 6
  strip_running_headers(ten_short);
  EXPECT_EQ(pages_starting_with(ten_short, "Running head"), 6u);
}

TEST(StripRunningHeaders, LongLinesAndStackedHeaders) {
  // Presence on every page is not enough: a line of 521 bytes is too long to be taken for a
  // header.
  const std::string long_line(521, 'x');
  auto pages = pages_with(4, {0, 1, 2, 3}, long_line);
  strip_running_headers(pages);
  EXPECT_EQ(pages_starting_with(pages, long_line), 4u);

  std::vector<std::string> stacked;
  // Stripping must go on after the first header line, since "Volume 3" reaches the top only once
  // "Journal" is gone. Body and footer carry the page index, so they never repeat and must
  // survive.
  for (int p = 0; p < 4; ++p) stacked.push_back("Journal\nVolume 3\nBody " + std::to_string(p) + "\nfooter " + std::to_string(p));
  strip_running_headers(stacked);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(stacked[p], "Body " + std::to_string(p) + "\nfooter " + std::to_string(p));
}

TEST(StripRunningHeaders, SameLineAsHeaderAndFooter) {
  // The sole line is both the first and the last of its page. Removing it must leave an empty
  // string and cope with nothing being left at the other end.
  std::vector<std::string> pages = {"Same", "Same", "Same", "Same"};
  strip_running_headers(pages);
  for (const auto& p : pages) EXPECT_EQ(p, "");
}

TEST(FrontMatterLines, DateAndAuthorTests) {
  EXPECT_TRUE(is_submission_date_line("Received 3 May 2021; accepted 9 June 2021"));
  // A status word without a date is not enough; the lines around it pass because they also carry
  // dates.
  EXPECT_FALSE(is_submission_date_line("Accepted for publication"));
  EXPECT_TRUE(is_submission_date_line("Accepted 9 June 2021, revised 1 July 2021"));
  EXPECT_TRUE(is_author_or_affiliation_line("Faculty of Science, Somewhere"));
  EXPECT_TRUE(is_author_or_affiliation_line("A. Smith and B. Jones"));
  EXPECT_FALSE(is_author_or_affiliation_line("Short"));
  // Institution words match regardless of case, yet "LAB" is not among them even as a whole word.
  EXPECT_TRUE(has_institution_word("FACULTY OF X"));
  EXPECT_FALSE(has_institution_word("LAB OF X"));
}

TEST(AnalyzeFrontMatter, InlineAuthorsSplitOffTheTitle) {
  const std::string page = "Journal of Materials 12, 2020\n\n\n\n"
                           "1 A study of layered oxides A.B. Smith and C.D. Jones\nmore\nAbstract\ntext\n";
  // The title loses its leading "1", and the split falls at the initials "A.B.", not at the
  // opening article "A", which has no period. The year in the journal line does not make that line
  // a date line.
  auto fm = analyze_front_matter(page);
  EXPECT_EQ(fm.title, "A study of layered oxides");
  EXPECT_EQ(fm.authors, "A.B. Smith and C.D. Jones");
  EXPECT_EQ(fm.date_line, std::nullopt);
}

TEST(AnalyzeFrontMatter, TitleAuthorsAndDate) {
  const std::string page =
      "RESEARCH ARTICLE\n\nGraphene growth on copper foils under\nlow pressure chemical vapour deposition\n\n"
      "Alice Smith, Bob Jones\nReceived 3 May 2021; accepted 9 June 2021\nAbstract\nWe study it.\n";
  // The title spans two lines and comes back joined by one space, while the label line above it is
  // left out of it and stays on the page.
  auto fm = analyze_front_matter(page);
  EXPECT_EQ(fm.title, "Graphene growth on copper foils under low pressure chemical vapour deposition");
  EXPECT_EQ(fm.authors, "Alice Smith, Bob Jones");
  EXPECT_EQ(fm.date_line, "Received 3 May 2021; accepted 9 June 2021");

  // The title's first and last lines go; a blank line stays.
  EXPECT_EQ(rewrite_front_matter(page, fm), "RESEARCH ARTICLE\n\n\nAbstract\nWe study it.");
}

TEST(AnalyzeFrontMatter, AuthorFallbackStopsAtAbstract) {
  // The same name line is accepted as authors when it stands above the abstract. Below "Abstract"
  // or "Keywords" it must be ignored, because the search ends at those headings.
  auto fm = analyze_front_matter("no title here\nAbstract\nAlice Smith, Bob Jones\n");
  EXPECT_EQ(fm.authors, std::nullopt);
  fm = analyze_front_matter("no title here\nKeywords: x\nAlice Smith, Bob Jones\n");
  EXPECT_EQ(fm.authors, std::nullopt);
}

// Paragraphs of the page (one per line, as the document import's page text holds them) that hold
// " and " and a comma, a date word or a number are body text, never author or date lines: they
// stay on the page and are no suggestion.
TEST(AnalyzeFrontMatter, BodyParagraphsAreNeverFrontMatter) {
  // Each entry mimics front matter in some way, through paired names, commas, years or list
  // numbers. The last one even opens with two real names, but it continues as a sentence.
  const std::vector<std::string> body = {
      "The book is accompanied by the R package AER (Kleiber and Zeileis 2019) which contains some new R "
      "functionality, some 100 data sets taken from a wide variety of sources, and the full source code.",
      "From the simplest to the most sophisticated, these functions are: 1. rmixture, 2. rnorm and 3. rgamma",
      "[. . . ] has no concept of statistical significance, and so cannot distinguish between a significant "
      "and an insignificant improvement.",
      "The paper received attention, and praise, from Smith and Jones.",
      "1. Differential item functioning in the Rasch model, and its tests",
      "Christian Kleiber and Achim Zeileis wrote the book, the package, the errata and this note, "
      "which readers found useful over the years.",
  };
  for (const auto& paragraph : body) {
    SCOPED_TRACE(paragraph);
    EXPECT_FALSE(is_front_matter_line(paragraph));
    // The paragraph sits directly under the title, the place where a byline is expected, so
    // position favours a wrong match and the wording has to rule it out.
    const std::string page = "Applied Econometrics with R: Package Vignette and Errata\n\n" + paragraph +
                             "\n\nIntroduction\n\nSome more text of the paper.";
    const auto fm = analyze_front_matter(page);
    EXPECT_EQ(fm.authors, std::nullopt);
    EXPECT_EQ(fm.date_line, std::nullopt);
    // The title line may go, so the test searches for the paragraph instead of comparing the whole
    // page.
    EXPECT_NE(rewrite_front_matter(page, fm).find(paragraph), std::string::npos);
  }
  // A name line of four lines' length is not taken either.
  std::string long_names;
  // Twenty repeats of 11 bytes plus the 15-byte ending make 235 bytes. The content is purely
  // names, so length is what rejects it.
  for (int k = 0; k < 20; ++k) long_names += "Anna Berg, ";
  long_names += "and Maria Rossi";
  EXPECT_FALSE(is_front_matter_line(long_names));

  // Real front matter still goes.
  const std::string page = "Applied Econometrics with R: Package Vignette and Errata\n\nChristian Kleiber, Achim "
                           "Zeileis and Torsten Hothorn\n\nReceived 3 May 2021; accepted 9 June 2021\n\nBody text.";
  // Title, authors and date are each removed, but the blank lines between them are not, which
  // leaves three line breaks before the body.
  const auto fm = analyze_front_matter(page);
  EXPECT_EQ(fm.authors, "Christian Kleiber, Achim Zeileis and Torsten Hothorn");
  EXPECT_EQ(fm.date_line, "Received 3 May 2021; accepted 9 June 2021");
  EXPECT_EQ(rewrite_front_matter(page, fm), "\n\n\nBody text.");
}

// The author block under a title in the shapes first pages take, as the page text sets them (a
// paragraph a line, blank lines between): the author suggestion is a line of names where there is
// one, else an affiliation; never the title, a heading or an entry of a table of contents; the
// page's date is offered; every line not offered stays on the page.
TEST(AnalyzeFrontMatter, AuthorBlockShapes) {
  struct Page {
    const char* name;
    std::string text;
    // This is an input to the analysis, not an expected result; the loop never checks the title
    // that comes back.
    std::optional<std::string> title;  // the title found elsewhere; none: the page's own
    std::optional<std::string> authors;
    // Stays empty when the date shares a line with the names, since that whole line is then
    // offered as authors.
    std::optional<std::string> date;
    // Pins the exact page text, blank lines included. In the case with Lund University the
    // affiliation loses to the names below it, so it is not offered and has to remain here.
    std::string rewritten;
  };
  const std::vector<Page> pages = {
      {"a title shaped like names above its byline",
       "Markov Chains and Mixing Times\n\nDavid Levin and Yuval Peres\n\n1 Introduction\n\nBody text.", std::nullopt,
       "David Levin and Yuval Peres", std::nullopt, "\n\n1 Introduction\n\nBody text."},
      {"one name under the title, then its institute",
       "Sparse Models and Kernel Methods\n\nPaul Erd\u0151s\n\nMathematical Institute, Budapest\n\n1 Introduction",
       "Sparse Models and Kernel Methods", "Paul Erd\u0151s", std::nullopt,
       "\n\nMathematical Institute, Budapest\n\n1 Introduction"},
      {"names after the affiliation are preferred to it",
       "Kernel Smoothing of Survival Curves\n\nLund University\n\nAnders Berglund and Maria Rossi\n\nAbstract",
       "Kernel Smoothing of Survival Curves", "Anders Berglund and Maria Rossi", std::nullopt,
       "\nLund University\n\n\nAbstract"},
      {"a table of contents under the byline and the date",
       "Spectral Methods of \u00C5ngstr\u00F6m and Fourier\n\nAnders Berglund\n\nJune 2023\n\nContents\n\n"
       "1 2.1 Spectra . . . . . . . . 1 2.2 Criteria . . . . . . 1\n\n7 4.1 Criteria . . . 8",
       "Spectral Methods of \u00C5ngstr\u00F6m and Fourier", "Anders Berglund", "June 2023",
       "\n\n\nContents\n\n1 2.1 Spectra . . . . . . . . 1 2.2 Criteria . . . . . . 1\n\n7 4.1 Criteria . . . 8"},
      {"a page of contents only",
       "Contents\n\n1 Introduction 2\n\n2 2.1 Kernels . . . . . . 2 2.2 Bandwidths . . . . 2\n\n3 Results 5",
       std::nullopt, std::nullopt, std::nullopt,
       "Contents\n\n1 Introduction 2\n\n2 2.1 Kernels . . . . . . 2 2.2 Bandwidths . . . . 2\n\n3 Results 5"},
      {"the byline on the title's line",
       "Sufficient Statistics for Affine Flow Models by Ji\u0159\u00ED H\u00E1jek Charles University, Praha June 2023"
       "\n\n1 Introduction",
       "Sufficient Statistics for Affine Flow Models",
       "by Ji\u0159\u00ED H\u00E1jek Charles University, Praha June 2023", std::nullopt, "\n1 Introduction"},
      {"a byline after an unmapped glyph on the title's last line",
       "Sufficient Statistics for Affine Flow Models:\nA Geometric Approach by \uFFFDLukasz W\u00F3jcik\n"
       "Charles University, Praha\nJune 2023\n1 Introduction",
       "Sufficient Statistics for Affine Flow Models: A Geometric Approach", "by \uFFFDLukasz W\u00F3jcik", "June 2023",
       "Charles University, Praha\n1 Introduction"},
      {"names and the date in one paragraph",
       "Fitting Sparse Additive Models with Penalized Splines\n\nJi\u0159\u00ED H\u00E1jek June 2023\n\nContents",
       "Fitting Sparse Additive Models with Penalized Splines", "Ji\u0159\u00ED H\u00E1jek June 2023", std::nullopt,
       "\n\nContents"},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    // Without a given title the one-argument call is used, so the analysis must find the title
    // itself, even where it resembles a list of names.
    const FrontMatter fm = p.title ? analyze_front_matter(p.text, p.title) : analyze_front_matter(p.text);
    EXPECT_EQ(fm.authors, p.authors);
    EXPECT_EQ(fm.date_line, p.date);
    EXPECT_EQ(rewrite_front_matter(p.text, fm), p.rewritten);
  }
}

TEST(RewriteFrontMatter, LineRules) {
  FrontMatter fm;
  fm.title = "Effects of strain on layered oxide thin films grown by sputtering";
  // "sputtering" is exactly 10 bytes and ends the title, so it goes as a suffix line. "on layered
  // oxide" is longer but lies in the middle of the title, so it is kept.
  const std::string text = "Effects of strain\non layered oxide\nthin films grown by sputtering\nsputtering\noxide\nbody\r\n";
  // Prefix line and suffix lines (10 bytes and more) go; the middle line and a short word stay.
  EXPECT_EQ(rewrite_front_matter(text, fm), "on layered oxide\noxide\nbody");
  // With nothing to remove, the text is still normalised: carriage returns and the final line
  // break go, while the line of two spaces is kept as it is.
  EXPECT_EQ(rewrite_front_matter("a\r\n  \nb\n", FrontMatter{}), "a\n  \nb");
}

}  // namespace
}  // namespace papyrel::metadata

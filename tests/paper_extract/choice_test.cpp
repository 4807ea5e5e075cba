// The title and abstract choice at import and its plausibility tests.
#include <gtest/gtest.h>

#include "utils/paper_extract/metadata.h"

namespace papyrel::paper_extract {
namespace {

// Checks how a document's title and abstract are chosen from several sources: the file's Info
// title, the page text, an alternate reading of the first page, OCR of the cover and a fallback
// name. The plausibility tests come first, since they fix which strings may be used at all.
// choose_document_title is then tried on plain arguments, and choose_title_and_abstract on a
// TitleSources whose providers are callbacks, so a test can count the calls or supply text. This
// helper repeats a word to bring a string to an exact word count.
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
  // Lower-casing İ gives an i and a combining dot, and the dot stays in the result although it is
  // neither a letter nor a digit.
  EXPECT_EQ(normalize_for_match("Ünïcode İ"), "ünïcodei̇");
}

TEST(PlausibleTitle, Table) {
  // Several rows come in pairs around a limit. Twenty-one words fail without a colon but pass with
  // one after the twentieth, and a Han title passes at 12 characters and fails at 11. The
  // spaced-out headings fail even in the middle of a longer text.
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
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_plausible_title(text), expected) << text;
}

TEST(PlausibleAbstract, Table) {
  // The first two rows fix the lower limit: "We" plus 29 words makes 30 and passes, while 29 in
  // all fail. An opening bracket before a capital is accepted, but a lower-case or numeric start
  // is not, however long the text.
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
  // Han text is measured in characters instead of words: 60 pass.
  for (int k = 0; k < 60; ++k) han += "研";
  EXPECT_TRUE(is_plausible_abstract(han));
  // The character takes three bytes in UTF-8, so cutting three bytes removes exactly one and
  // leaves 59 whole characters.
  EXPECT_FALSE(is_plausible_abstract(han.substr(3)));
}

TEST(TitleFromLeadingLines, TakesLinesUntilAName) {
  // The bare number on the first line is skipped, not taken as the title's start.
  EXPECT_EQ(title_from_leading_lines("12\nGraphene growth on copper foils\nunder low pressure conditions\nMaria Rossi\n"),
            "Graphene growth on copper foils");  // the next line has fewer than two capitalised words
  // The leading "* " is removed, and the second line is joined because its words are capitalised;
  // the name line ends the title.
  EXPECT_EQ(title_from_leading_lines("* Graphene Growth On Copper Foils\nUnder Low Pressure Conditions\nMaria Rossi\n"),
            "Graphene Growth On Copper Foils Under Low Pressure Conditions");
  // A fourth line is kept once taken, then the scan stops.
  EXPECT_EQ(title_from_leading_lines("Alpha Beta Gamma Delta\nEpsilon Zeta Eta Theta\nIota Kappa Lambda Mu\n"
                                     "Nu Xi Omicron Pi Rho\nSigma Tau Upsilon Phi\n"),
            "Alpha Beta Gamma Delta Epsilon Zeta Eta Theta Iota Kappa Lambda Mu Nu Xi Omicron Pi Rho");
  // The lone second colon is removed but the spaces on both sides of it stay, hence the double
  // space; the closing colon goes too.
  EXPECT_EQ(title_from_leading_lines("Graphene Growth: : On Copper Foils:\n"), "Graphene Growth:  On Copper Foils");
}

TEST(ChooseDocumentTitle, Rules) {
  // The page sets the title in capitalised words while the first Info title below is in sentence
  // case, so the two match only if case is ignored. In the series-name case "Maria Rossi" follows
  // "Pressure" here, so no prefix reaching into "Journal Name" can match.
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
  // With no title from any source and no page text, the fallback is returned unchanged.
  EXPECT_EQ(choose_document_title(std::nullopt, std::nullopt, std::nullopt, "", "file"), "file");
}

TEST(ChooseTitleAndAbstract, ProvidersAreCalledOnlyWhenNeeded) {
  // At 41 words this is over the 30-word minimum, so the page already supplies a usable abstract
  // and gives no reason to look further.
  const std::string abstract = "We " + words(40, "study");
  const std::string page = "Graphene growth on copper foils under low pressure\nMaria Rossi\nAbstract\n" + abstract + "\n";
  int alternate_calls = 0;
  int ocr_calls = 0;
  TitleSources sources;
  sources.pages = {page};
  sources.info_title = "Graphene growth on copper foils under low pressure";
  sources.fallback_title = "file";
  // The callback counts its calls through a reference and returns an empty optional, so it shows
  // that it was asked without changing the outcome.
  sources.alternate_first_page = [&] {
    ++alternate_calls;
    return std::optional<std::string>();
  };
  sources.cover_ocr_text = [&] {
    ++ocr_calls;
    return std::optional<std::string>();
  };
  // The Info title stands on the page and the abstract is plausible, so both counters must stay at
  // zero.
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, "Graphene growth on copper foils under low pressure");
  EXPECT_EQ(chosen.abstract, abstract);
  EXPECT_EQ(alternate_calls, 0);
  EXPECT_EQ(ocr_calls, 0);

  // Without an Info title the alternate page is always read.
  sources.info_title.reset();
  chosen = choose_title_and_abstract(sources);
  // The counters are not reset between the two runs; a total of 1 means one call in the second run
  // alone.
  EXPECT_EQ(alternate_calls, 1);
  EXPECT_EQ(ocr_calls, 0);
  // The alternate page gave nothing, so the title now comes from the first line of the ordinary
  // page.
  EXPECT_EQ(chosen.title, "Graphene growth on copper foils under low pressure");
}

TEST(ChooseTitleAndAbstract, ScannedPdfFallsBackAndOcrHelps) {
  TitleSources sources;
  // Two pages without text stand for a scan, leaving only the fallback title until OCR is
  // supplied.
  sources.pages = {"", ""};
  sources.fallback_title = "Document 3";
  auto chosen = choose_title_and_abstract(sources);  // empty providers yield nothing
  EXPECT_EQ(chosen.title, "Document 3");
  EXPECT_EQ(chosen.abstract, std::nullopt);

  sources.cover_ocr_text = [] {
    return std::optional<std::string>("Graphene Growth On Copper Foils\nMaria Rossi\n");
  };
  // The OCR text goes through the same kind of choice: its first line becomes the title, the name
  // line is left out, and the fallback is no longer used.
  EXPECT_EQ(choose_title_and_abstract(sources).title, "Graphene Growth On Copper Foils");
}

TEST(ChooseTitleAndAbstract, AbstractStartingWithTitleIsReplaced) {
  const std::string title = "Graphene growth on copper foils under low pressure";
  // Title and filler make 48 words starting with a capital, so length and opening are acceptable;
  // what rules it out is that it repeats the title.
  const std::string bad = title + " " + words(40, "study");
  const std::string good = "We " + words(40, "measure");
  TitleSources sources;
  sources.pages = {title + "\nMaria Rossi\nAbstract\n" + bad + "\n"};
  sources.fallback_title = "file";
  // The alternate page differs from the main one only in its abstract, so the result shows which
  // page the abstract was taken from.
  sources.alternate_first_page = [&] {
    return std::optional<std::string>(title + "\nMaria Rossi\nAbstract\n" + good + "\n");
  };
  auto chosen = choose_title_and_abstract(sources);
  EXPECT_EQ(chosen.title, title);
  EXPECT_EQ(chosen.abstract, good);
}

}  // namespace
}  // namespace papyrel::paper_extract

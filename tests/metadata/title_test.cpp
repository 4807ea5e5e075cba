// Title extraction: text terms and clean-up, the layout rules, the scored pass and its assembly.
#include <gtest/gtest.h>

#include "metadata/title.h"

#include <optional>
#include <string>
#include <vector>

namespace papyrel::metadata {
namespace {

// Checks title extraction from plain page text, from small text helpers up to whole pages. After
// the helpers, extract_title runs end to end on short pages that stand for its layout rules. The
// scored pass is then tested in two halves: collect_title_candidates turns text into candidates
// with a score and a line position, and assemble_title picks one, cleans it and may join
// neighbouring lines, or returns nullopt. The assembly tests build their candidates by hand, so
// they hold whatever scores the collecting half gives. The tests share only a byline constant and
// the candidate builder, so their order does not matter.
TEST(TitleTerms, CountTitleWords) {
  EXPECT_EQ(count_title_words("深度学习方法研究"), 8u);
  // Each Han character counts as one word and a run of Latin letters as one, so "Deep" plus two
  // characters gives 3.
  EXPECT_EQ(count_title_words("Deep 学习"), 3u);
  EXPECT_EQ(count_title_words("A 学"), 2u);
  EXPECT_EQ(count_title_words(""), 0u);
}

TEST(TitleTerms, CleanTitle) {
  // The pairs mark where each clean-up stops: a УДК prefix goes only when a numeric code follows
  // it, and a space goes between two Han characters but stays between Han and Latin text. A label
  // such as "Title:" or a leading "REVIEW" is dropped, and a line break inside a title becomes one
  // space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"УДК 621.315.592 Структура плёнок", "Структура плёнок"},
      {"УДК ABC Title", "УДК ABC Title"},
      {"Graphene growth on copper*†#", "Graphene growth on copper"},
      {"深度 学习", "深度学习"},
      {"深度 learning", "深度 learning"},
      {"  Title:  A study   of\nlayered oxides ", "A study of layered oxides"},
      {"REVIEW Recent advances in perovskite solar cells", "Recent advances in perovskite solar cells"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_title(in), out) << in;
}

TEST(TitleTerms, LooksLikeAuthorLine) {
  EXPECT_TRUE(looks_like_author_line("Alice Smith, Bob Jones"));
  // Affiliation digits glued to the surnames must not hide the names.
  EXPECT_TRUE(looks_like_author_line("John Smith1, Jane Doe2, Wei Zhang3 and Ana Lopez1"));
  // Initials count as names, and the trailing prose "of the group" does not undo the match.
  EXPECT_TRUE(looks_like_author_line("A. Smith, B. Jones, C. Brown and D. White of the group"));
  EXPECT_FALSE(looks_like_author_line("Abstract"));
}

// Must be joined to a std::string, as in the labelled heading test; adding it to a plain literal
// would add two pointers and not compile.
const char* kAuthors = "Alice Smith, Bob Jones";

TEST(ExtractTitle, BlankTextGivesNothing) { EXPECT_EQ(extract_title(" \n\t\n"), std::nullopt); }

TEST(ExtractTitle, RuleALabelledHeadingBlock) {
  std::string text = std::string("RESEARCH ARTICLE\n\nGraphene growth on copper foils under\n"
                                 "low pressure chemical vapour deposition\n\n") +
                     kAuthors + "\n";
  // The "RESEARCH ARTICLE" label is left out, and the two lines of the next block are joined with
  // a space up to the blank line that ends it.
  EXPECT_EQ(extract_title(text), "Graphene growth on copper foils under low pressure chemical vapour deposition");
}

// Titles and bylines of one shape, two groups of capitalised words joined by "and", as plain page
// text sets them: the lines around decide which is which.
TEST(ExtractTitle, TitleOrBylineOfOneShape) {
  struct Page {
    const char* name;
    std::string text;
    const char* author_metadata;
    std::optional<std::string> title;
  };
  // The third page puts the byline first, so simply taking the top line would fail there. The
  // fourth has no line break between title and byline, so only the metadata tells where to cut.
  const std::vector<Page> pages = {
      {"a title above its byline",
       "Bayesian Inference and Markov Chains\nAnders Berglund and Maria Rossi\nLund University\nJune 2023\n"
       "Abstract\nWe compare the two.",
       "", "Bayesian Inference and Markov Chains"},
      {"a title above one name",
       "Sparse Models and Kernel Methods\n\nAnders Berglund\n\nJune 2023\n\n1 Introduction\n\nKernel methods map the "
       "data into a space of functions.",
       "", "Sparse Models and Kernel Methods"},
      {"a byline above its affiliation, the title under them",
       "Anders Berglund and Maria Rossi\nDepartment of Statistics, Lund University\n\nKernel Methods for Sparse "
       "Survival Data\nAbstract\nWe compare the two.",
       "", "Kernel Methods for Sparse Survival Data"},
      {"a byline the metadata names, run into the title's line",
       "Kernel Methods and Sparse Models Anders Berglund and Maria Rossi\n\nIntroduction\n\nKernel methods map the "
       "data into a space of functions in which linear methods apply.",
       "Anders Berglund and Maria Rossi", "Kernel Methods and Sparse Models"},
  };
  // The author metadata is the second argument; an empty string leaves the decision to the page
  // text alone.
  for (const auto& p : pages) EXPECT_EQ(extract_title(p.text, p.author_metadata), p.title) << p.name;
}

TEST(ExtractTitle, RuleBChineseThesis) {
  EXPECT_EQ(extract_title("\n基于深度学习的图像识别方法研究\n目录\n第一章"), "基于深度学习的图像识别方法研究");
}

TEST(ExtractTitle, RuleCEarlyTitleLine) {
  // A title line followed by a name line, with an abstract heading close below.
  std::string text = "Journal of Things\n\n\nEffects of pressure on graphene growth in vacuum\nMaria Rossi\n"
                     "Some Place\nAbstract\nWe study things.";
  // The journal banner and two empty lines come first, so the expected title is the fourth line,
  // not the first.
  EXPECT_EQ(extract_title(text), "Effects of pressure on graphene growth in vacuum");

  // A page number printed after a banner is removed when an abstract heading follows.
  std::string numbered = "Journal of Physics A 12, 2020\n\n\n\n12 Effects of pressure on graphene growth in vacuum\n"
                         "more text follows here\nAbstract\n";
  EXPECT_EQ(extract_title(numbered), "Effects of pressure on graphene growth in vacuum");
}

TEST(ExtractTitle, RuleCExtendsUpwards) {
  std::string text = "Intro line\nHydrodynamic Stability Of\nRotating Stratified Flows In\nNarrow Gaps Between "
                     "Cylinders\nMaria Rossi\nAbstract\n";
  // The upward extension takes every line above the byline, including the plain "Intro line" at
  // the very top, so four lines are joined into one title.
  EXPECT_EQ(extract_title(text),
            "Intro line Hydrodynamic Stability Of Rotating Stratified Flows In Narrow Gaps Between Cylinders");
}

TEST(ScoredPass, RunOfTwoSegmentsAndLineScores) {
  // Segment 3 is a heading-sized line, segment 4 a body line that continues it.
  std::string text =
      "x\ny\nz\nDeep learning for protein structure\nprediction from sequence alone\n"
      "Department of Biology, Example University, Somewhere\n";
  // Positions count lines from zero: "x", "y" and "z" take 0 to 2, so the run of two starts at 3.
  auto collected = collect_title_candidates(text);
  ASSERT_TRUE(collected);
  // Without this flag the test would pass when no candidate matches, since the checks inside the
  // loop would never run.
  bool found = false;
  for (const auto& c : collected->candidates)
    if (c.parts.size() == 2 && c.position == 3) {
      found = true;
      EXPECT_EQ(c.parts[0], "Deep learning for protein structure");
      EXPECT_EQ(c.parts[1], "prediction from sequence alone");
    }
  EXPECT_TRUE(found);
}

TEST(ScoredPass, LineCandidateScoresByPosition) {
  // Puts `index` filler lines above the tested line so that its position equals `index`, then
  // returns the score of the matching single-part candidate. A result of -1 means that nothing was
  // collected or no candidate matched.
  auto score_at = [](std::size_t index, const std::string& line) -> float {
    std::string text;
    for (std::size_t k = 0; k < index; ++k) text += "filler " + std::to_string(k) + "\n";
    text += line + "\n";
    auto collected = collect_title_candidates(text);
    if (!collected) return -1.0f;
    // Line candidates come before the runs in creation order: the first match is the line's.
    for (const auto& c : collected->candidates)
      if (c.parts.size() == 1 && c.parts[0] == line && c.position == index) return c.score;
    return -1.0f;
  };
  const std::string plain = "Effects of pressure on graphene growth in vacuum";
  const std::string colon = "Effects of pressure on graphene growth in vacuum:";
  // The same title with and without a final colon shows that the colon's gain depends on position:
  // nothing at 3, 3.5 at 12 (14 to 17.5), 4 at 27 (13.5 to 17.5) and nothing again at 40.
  EXPECT_FLOAT_EQ(score_at(3, plain), 15.0f);
  EXPECT_FLOAT_EQ(score_at(3, colon), 15.0f);
  EXPECT_FLOAT_EQ(score_at(12, plain), 14.0f);
  EXPECT_FLOAT_EQ(score_at(12, colon), 17.5f);
  EXPECT_FLOAT_EQ(score_at(27, plain), 13.5f);
  EXPECT_FLOAT_EQ(score_at(27, colon), 17.5f);
  EXPECT_FLOAT_EQ(score_at(40, plain), 13.5f);
  EXPECT_FLOAT_EQ(score_at(40, colon), 13.5f);
  // Lines that read as sentences or open like an article body are no line candidates (a run of
  // heading-sized segments may still hold them, with its font size as score).
  EXPECT_NE(score_at(3, "In this article we review recent progress in graphene synthesis"), 15.0f);
  // A full stop inside the line makes it read as two sentences. The inequality also holds when the
  // helper returns -1.
  EXPECT_NE(score_at(3, "Effects of pressure. On graphene growth in vacuum"), 15.0f);
}

// Sets word_count to 10 whatever the text holds, so no expectation in the assembly tests can rest
// on a difference in that field.
TitleCandidate candidate(std::vector<std::string> parts, std::size_t position, float score) {
  TitleCandidate c;
  c.parts = std::move(parts);
  c.position = position;
  c.score = score;
  c.word_count = 10;
  return c;
}

TEST(AssembleTitle, ScoreThenWordsThenPosition) {
  std::vector<std::string> window = {"a", "b"};
  // Score comes first: a four-word title at 22 beats a ten-word one at 15.
  EXPECT_EQ(assemble_title({candidate({"Graphene growth on copper foils under low pressure chemical vapour"}, 0, 15.0f),
                            candidate({"Layered oxide catalyst design"}, 0, 22.0f)},
                           window),
            "Layered oxide catalyst design");
  // With score, position and word_count all equal, only the text can settle the tie, and five
  // words beat four.
  EXPECT_EQ(assemble_title({candidate({"Layered oxide catalyst design"}, 0, 21.0f),
                            candidate({"Layered oxide catalyst design rules"}, 0, 21.0f)},
                           window),
            "Layered oxide catalyst design rules");
  EXPECT_EQ(assemble_title({candidate({"Layered oxide catalyst design"}, 3, 15.0f),
                            candidate({"Porous carbon anode materials"}, 1, 15.0f)},
                           window),
            "Porous carbon anode materials");
}

TEST(AssembleTitle, Rejections) {
  std::vector<std::string> window = {"a"};
  // A final full stop rejects a long title, as the twelve-word one ending in "Europe." shows, but
  // not when it belongs to an abbreviation such as "U.S.".
  EXPECT_EQ(assemble_title({candidate({"Effects of high pressure on the phase behaviour of water in the U.S."}, 0, 15.0f)},
                           window),
            "Effects of high pressure on the phase behaviour of water in the U.S.");
  EXPECT_EQ(assemble_title({candidate({"Effects of high pressure on the phase behaviour of water in Europe."}, 0, 15.0f)},
                           window),
            std::nullopt);
  // At seven words the same kind of final full stop is tolerated.
  EXPECT_EQ(assemble_title({candidate({"Effects of high pressure on water phases."}, 0, 15.0f)}, window),
            "Effects of high pressure on water phases.");
  // A reference number in brackets at the start rules a candidate out, as does a lower-case first
  // letter in the next case.
  EXPECT_EQ(assemble_title({candidate({"[1] Effects of high pressure on water"}, 0, 15.0f)}, window), std::nullopt);
  EXPECT_EQ(assemble_title({candidate({"effects of high pressure on water"}, 0, 15.0f)}, window), std::nullopt);
  // The text itself is acceptable in form; the candidate fails because it lies too far down, at
  // position 53.
  EXPECT_EQ(assemble_title({candidate({"Effects of high pressure on water"}, 53, 15.0f)}, window), std::nullopt);
}

TEST(AssembleTitle, PartFilterSeriesPrefixAndContinuation) {
  // The parts of one candidate are filtered singly: the affiliation is dropped and the rest still
  // makes a title.
  EXPECT_EQ(assemble_title({candidate({"Cobalt catalysts for hydrogen evolution",
                                       "Department of Chemistry, Example University"},
                                      0, 16.0f)},
                           {"x"}),
            "Cobalt catalysts for hydrogen evolution");

  std::vector<std::string> series = {"Banner", "Hydrodynamic instabilities in stratified flows",
                                     "II: Experiments with rotating tanks"};
  // A part number such as "II:" cannot open a title alone, so the window line just before position
  // 2 is put in front. "Banner", one line further up, is not taken.
  EXPECT_EQ(assemble_title({candidate({"II: Experiments with rotating tanks"}, 2, 15.0f)}, series),
            "Hydrodynamic instabilities in stratified flows II: Experiments with rotating tanks");
  std::vector<std::string> part_one = {"Banner", "Hydrodynamic instabilities in stratified flows",
                                       "PART I: Experiments with rotating tanks"};
  // The first part of a series stands alone, although the same line precedes it in the window.
  EXPECT_EQ(assemble_title({candidate({"PART I: Experiments with rotating tanks"}, 2, 15.0f)}, part_one),
            "PART I: Experiments with rotating tanks");

  // The index matters here: the title sits at 6, an empty line at 7 and its continuation at 8.
  std::vector<std::string> window = {"0", "1", "2", "3", "4", "5", "Deep learning for protein structure prediction:", "",
                                     "a systematic review of recent methods", "Alice Smith, Bob Jones"};
  // A final colon asks for more text: the search skips the empty line and appends the next one.
  EXPECT_EQ(assemble_title({candidate({"Deep learning for protein structure prediction:"}, 6, 17.5f)}, window),
            "Deep learning for protein structure prediction: a systematic review of recent methods");
  window[8] = "Alice Smith, Bob Jones";
  window[9] = "a systematic review of recent methods";
  // With the byline now ahead of the subtitle, the search stops at the names and the title keeps
  // its colon.
  EXPECT_EQ(assemble_title({candidate({"Deep learning for protein structure prediction:"}, 6, 17.5f)}, window),
            "Deep learning for protein structure prediction:");
}

TEST(AssembleTitle, CleanedTitleNeedsFourWords) {
  // The limit applies after cleaning: four words go in, but without the "Title:" label only three
  // remain.
  EXPECT_EQ(assemble_title({candidate({"Title: A new method"}, 0, 15.0f)}, {"x"}), std::nullopt);
}

}  // namespace
}  // namespace papyrel::metadata

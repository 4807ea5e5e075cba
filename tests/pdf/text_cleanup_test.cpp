/*
 * Checks the text clean-up functions for extracted PDF text by comparing exact output strings, so
 * a changed space or newline fails a row. Steps that take only the text go through one shared
 * table runner. The calls that also take a word list loop over their own tables or call directly,
 * because they do not fit its function pointer type. Two further checks cover whole clean-up runs:
 * one pins a full result, the other feeds a result back in and expects it unchanged. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdf/text_cleanup.h"
#include "pdf/word_vocabulary.h"

namespace papyrel::pdf {
namespace {

// Both members borrow string literals. An input with a zero byte inside would be cut there when it
// becomes a string_view, so such a case needs another type.
struct Case {
  const char* input;
  const char* output;
};

// Takes a plain function pointer, so a step must have exactly this signature; a function with a
// second parameter does not convert, even if that parameter has a default.
void run_cases(std::string (*step)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what names the input in the
    // message.
    SCOPED_TRACE(c.input);
    // The left side is a std::string, so this compares contents, not pointers. EXPECT rather than
    // ASSERT lets the remaining rows run after a failure.
    EXPECT_EQ(step(c.input), c.output);
  }
}

// Without a word list only the text tells a compound from a broken word.
TEST(Dehyphenate, JoinsBrokenWordsAndKeepsCompounds) {
  // Newlines matter here as much as hyphens. After a join, the next single newline becomes a space
  // ("ple text\nmore text" ends as "example text more text"), yet a blank line survives, and a
  // newline away from any broken word stays, as after "fact, and".
  const std::vector<Case> cases = {
      {"", ""},
      {"exam- ple", "example"},
      {"exam-\nple text\nmore text", "example text more text"},
      {"exam-\nple\n\nnext", "example\n\nnext"},
      {"trailing\n", "trailing"},
      {"3- 4", "3- 4"},
      // A suspended compound: its first half keeps the hyphen, on one line or across a line end.
      {"pre- and post-processing", "pre- and post-processing"},
      {"fixed- or random-effects terms", "fixed- or random-effects terms"},
      {"first- to third-order terms", "first- to third-order terms"},
      {"fixed-\nand random-effects terms", "fixed- and random-effects terms"},
      {"pre-\nor post-processing", "pre- or post-processing"},
      // "nor" is the rest of a broken word more often than a conjunction.
      {"a mi-\nnor change", "a minor change"},
      // Capitals and digits after the hyphen, and a first half that is a compound itself.
      {"non-\nGaussian errors", "non-Gaussian errors"},
      {"COVID-\n19 cases", "COVID-19 cases"},
      {"Cribari- Neto", "Cribari-Neto"},
      {"state-of-\nthe-art methods", "state-of-the-art methods"},
      // The text spells the word elsewhere, with its hyphen or whole.
      {"a well-known fact, and\nanother well-\nknown fact", "a well-known fact, and\nanother well-known fact"},
      {"an example here\nand one exam-\nple there", "an example here\nand one example there"},
      // A chain of broken lines leaves no hyphen before a space for a second clean-up.
      {"well-\nknown-\nfact", "wellknownfact"},
      {"well- known- fact", "wellknownfact"},
      // Not a word's hyphen: a dash or a lone hyphen goes, as before.
      {"self-\n\nx", "self-\n\nx"},
      {"double--\nnext", "doublenext"},
      {"a\n-\nb", "a\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dehyphenate_lines(c.input, nullptr), c.output);
  }
}

// A word list tells the rest: two words that are words on their own but not together keep their
// hyphen; a whole that is a word joins, also before "and" or "nor" ("do-nor").
TEST(Dehyphenate, WordsTellCompoundsFromBrokenWords) {
  // The list holds both halves and the whole for "donor" and "husband", which proves that the
  // whole wins over two known halves. "prenor" is absent, so "pre-" before "nor" stays suspended.
  // "computa" and "tional" are absent too, and that pair still joins. Adding or removing a word
  // can change which rule a row exercises.
  const WordVocabulary words({"well", "known", "fact", "model", "based", "example", "do", "donor", "band", "hus",
                              "husband", "pre", "and", "up", "to", "neither", "nor"});
  const std::vector<Case> cases = {
      {"a well-\nknown fact", "a well-known fact"},
      {"a model-\nbased test", "a model-based test"},
      {"one exam-\nple", "one example"},
      {"the do-\nnor was", "the donor was"},
      {"neither pre-\nnor post-processing", "neither pre- nor post-processing"},
      {"up-\nto-date", "up-to-date"},
      {"her hus-\nband", "her husband"},
      {"pre-\nand post-processing", "pre- and post-processing"},
      {"computa-\ntional", "computational"},
      {"well-\nknown-\nfact", "well-known-fact"},
      {"a well- known fact", "a well-known fact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dehyphenate_lines(c.input, &words), c.output);
  }
}

// Cleaning a cleaned text changes nothing: text read from a PDF is cleaned once, and whoever cleans
// it again (search results, evidence passages) gets the same text back.
TEST(CleanExtractedPdfText, CleaningTwiceChangesNothing) {
  const WordVocabulary words({"well", "known", "fact", "model", "based"});
  // There are no expected outputs here, since each result is only compared with its own second
  // pass. The inputs mix triggers of several steps, because one step's output could set off
  // another step on the next pass.
  const std::vector<std::string> inputs = {
      "a well-known fact",
      "a well-\nknown fact",
      "well- known- fact",
      "well-\nknown-\nfact and more",
      "pre- and post-processing of the\nfixed- and random-effects terms",
      "the exam-\nple shows exam- ple words and\nexam- ple again in a line",
      "double--\nnext-\n-\nstop",
      "Refs [1] A. [2] B. [3] C.\nEnd of text. Acknowledgements We thank X.",
      "1. Smith, J. 2. Doe, K. 3. Lee, M.\n\n\n\nlast",
      "the results of the\nexperiment were\nx = y = z\n  indented line-\n  continued here",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    // The cast is needed because a braced list in a range-for must have elements of one type; a
    // bare nullptr beside a pointer would not compile.
    for (const WordVocabulary* vocabulary : {static_cast<const WordVocabulary*>(nullptr), &words}) {
      const std::string once = clean_extracted_pdf_text(input, vocabulary);
      EXPECT_EQ(clean_extracted_pdf_text(once, vocabulary), once);
    }
  }
}

TEST(SplitBracketReferenceRuns, PutsEachEntryOnItsOwnLine) {
  // Three markers in a row are split, while the sentence with two is left alone. The newline
  // counts are uneven on purpose of exact matching: a blank line before [2], a single newline
  // before [3], and a leading newline when the text starts with [1].
  run_cases(split_bracket_reference_runs, {
                                              {"Refs [1] A. [2] B. [3] C.", "Refs\n\n[1] A.\n\n[2] B.\n[3] C."},
                                              {"see [1] and [2] only", "see [1] and [2] only"},
                                              {"[1] A. [2] B. [3] C.", "\n[1] A.\n\n[2] B.\n[3] C."},
                                          });
}

TEST(SplitNumberedReferenceRuns, SplitsAfterSentenceEnds) {
  // The run depends on where "1." stands. After "See" it follows no sentence end, so "2." and "3."
  // stay inline too, although each comes after a full stop. At the start of the text or after
  // "Intro." the whole run splits.
  run_cases(split_numbered_reference_runs,
            {
                {"See 1. Smith, J. 2. Doe, K. 3. Lee, M.", "See 1. Smith, J. 2. Doe, K. 3. Lee, M."},
                {"1. Smith, J. 2. Doe, K. 3. Lee, M.", "1. Smith, J.\n2. Doe, K.\n3. Lee, M."},
                {"Intro. 1. Smith, J. 2. Doe, K. 3. Lee, M.", "Intro.\n1. Smith, J.\n2. Doe, K.\n3. Lee, M."},
            });
}

TEST(SplitInlineSectionHeadings, MovesHeadingsAfterSentenceEnds) {
  // A sentence end is necessary but not sufficient: "Funding was provided" stays inline after one,
  // whereas "Funding Information" is split off even before the lowercase "below".
  run_cases(split_inline_section_headings,
            {
                {"End of text. Acknowledgements We thank X.", "End of text.\nAcknowledgements\nWe thank X."},
                {"see Funding sources", "see Funding sources"},
                {"References and more", "References and more"},
                {"see Funding. Funding was provided", "see Funding. Funding was provided"},
                {"Done. Funding Information below", "Done.\nFunding Information\nbelow"},
                {"Done. References", "Done.\nReferences"},
            });
}

TEST(ReflowWrappedLines, JoinsParagraphLinesAndKeepsBreaks) {
  // Many rows repeat the same long first line, so what differs is the line that follows it. A full
  // stop blocks the join even before the lowercase "next". A blank line after a joined paragraph
  // comes out as three newlines, while trailing newlines keep their count.
  run_cases(reflow_wrapped_lines,
            {
                {"", ""},
                {"single line\n", "single line\n"},
                {"the results of the\nexperiment were", "the results of the experiment were"},
                {"Introduction\nWe study", "Introduction\nWe study"},
                {"\xE7\xBB\x93\xE6\x9E\x9C\n\xE8\xA1\xA8\xE6\x98\x8E", "\xE7\xBB\x93\xE6\x9E\x9C\xE8\xA1\xA8\xE6\x98\x8E"},
                {"a long enough first paragraph line\nthat continues\n\nsecond paragraph line here",
                 "a long enough first paragraph line that continues\n\n\nsecond paragraph line here"},
                {"\n\nstart", "\n\nstart"},
                {"end of a paragraph line, long enough\n\n", "end of a paragraph line, long enough\n\n"},
                {"a long enough line of running text goes\nx = y = z\nand continues here",
                 "a long enough line of running text goes\nx = y = z\nand continues here"},
                {"a long enough line of running text goes\ncell\tcell\tcell", "a long enough line of running text goes\ncell\tcell\tcell"},
                {"a long enough line of running text goes\n2.1 Methods", "a long enough line of running text goes\n2.1 Methods"},
                {"a long enough line of running text goes\n[12] Doe", "a long enough line of running text goes\n[12] Doe"},
                {"a long enough line of running text goes\n(a) item", "a long enough line of running text goes\n(a) item"},
                {"a long enough line of running text that ends.\nnext", "a long enough line of running text that ends.\nnext"},
                {"a long enough line of running text goes\nReferences", "a long enough line of running text goes\nReferences"},
                {"a long enough line of running text goes\n\xE2\x80\xA2 bullet", "a long enough line of running text goes\n\xE2\x80\xA2 bullet"},
            });
}

TEST(NormalizeExtractedChars, SpellsOutLigaturesNeverLetters) {
  // Some literals are broken in two because a hex escape swallows every hex digit after it:
  // "\x80ect" would read "ec" as part of the number. Keep the gap wherever the next letter is a to
  // f.
  run_cases(normalize_extracted_chars,
            {
                {"\xEF\xAC\x81nal e\xEF\xAC\x80" "ect", "final effect"},
                {"\xEF\xAC\x82ow o\xEF\xAC\x83" "ce ba\xEF\xAC\x84" "e", "flow office baffle"},
                {"\xEF\xAC\x85 \xEF\xAC\x86", "st st"},
                // Letters of their own languages, never spelled out.
                {"\xC5\x92uvre c\xC5\x93ur C\xC3\xA6sar \xC3\x86sop", "\xC5\x92uvre c\xC5\x93ur C\xC3\xA6sar \xC3\x86sop"},
                {"\xC3\x98 \xC3\xB8 \xC3\x9F \xC5\x81ukasz \xC5\x82 \xC4\xB2 \xC4\xB3", "\xC3\x98 \xC3\xB8 \xC3\x9F \xC5\x81ukasz \xC5\x82 \xC4\xB2 \xC4\xB3"},
                {"\xCE\xB1\xC3\xA9\x01", "\xCE\xB1\xC3\xA9\x01"},
            });
}

TEST(CleanExtractedPdfText, RunsAllSteps) {
  EXPECT_EQ(clean_extracted_pdf_text("", nullptr), "");
  // The final newline must go as well, though the reflow step alone keeps one ("single line\n");
  // dehyphenation drops it.
  EXPECT_EQ(clean_extracted_pdf_text("The \xEF\xAC\x81rst exam-\nple of wrapped text that\ngoes on here.\n", nullptr),
            "The first example of wrapped text that goes on here.");
}

TEST(LineClassifiers, FormulaTableAndContinuation) {
  EXPECT_TRUE(looks_like_formula_or_table_line("x = y = z"));
  EXPECT_TRUE(looks_like_formula_or_table_line("\xCE\xB1 + \xCE\xB2"));  // α + β
  EXPECT_TRUE(looks_like_formula_or_table_line("a | b | c | d"));
  // One equals sign among ordinary words is not enough, unlike the two in "x = y = z".
  EXPECT_FALSE(looks_like_formula_or_table_line("plain words in a sentence = fine"));
  EXPECT_TRUE(starts_like_continuation("  lower"));
  // The first letter is a lowercase one outside ASCII, so a test for a to z on single bytes would
  // fail here.
  EXPECT_TRUE(starts_like_continuation("\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(starts_like_continuation("Upper"));
  // Leading spaces are skipped, so a line of nothing else runs out before a letter is found and
  // must give false.
  EXPECT_FALSE(starts_like_continuation("   "));
}

}  // namespace
}  // namespace papyrel::pdf

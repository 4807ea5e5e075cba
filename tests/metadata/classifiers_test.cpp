// Line classifiers and title-shape tests, as tables of lines and expected answers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metadata/heuristics.h"

namespace papyrel::metadata {
namespace {

// One row of a table test: a predicate, the line it is given and the expected answer. Rows of one
// table can call different predicates, so a broad and a narrow test can stand side by side.
struct Case {
  const char* name;
  // The rows name their predicates without a cast, which works as long as a name is not
  // overloaded; std::function cannot choose between overloads.
  std::function<bool(std::string_view)> test;
  // Owns its text because several rows build theirs with +, repeat or std::string(n, c); a
  // string_view of such a temporary would dangle once the table is built.
  std::string line;
  bool expected;
};

// repeat("beta", 3) gives "beta beta beta"; zero or a negative count gives an empty string. With
// no blank at either end, the word counts and byte lengths in the rows are exact.
std::string repeat(std::string_view word, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) {
    if (k) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// Many rows come in pairs that differ in little, so a failure shows which rule moved. The
// predicates do not treat blank input alike: it counts as boilerplate, but neither as an
// affiliation nor as an author list.
TEST(LineClassifiers, Table) {
  // Web addresses count in short lines: the www row of 30 bytes passes and the one of 92 (22 + 70)
  // does not. For doi.org, 27 bytes pass and 134 (24 + 110) do not, yet a line with the same
  // 110-byte tail passes once "et al." stands in it. "Alice Smith and Bob Jones" is an author list
  // with its closing period and not without it.
  const std::vector<Case> cases = {
      {"blank is boilerplate", is_journal_boilerplate_line, "   ", true},
      {"blank is no affiliation", is_affiliation_line, "", false},
      {"blank is no author list", is_author_list_line, " \t", false},
      {"label", is_journal_boilerplate_line, "Research Article", true},
      {"label caps plural", is_journal_boilerplate_line, "RESEARCH ARTICLES", true},
      {"label with more words", is_journal_boilerplate_line, "Research articles on graphene", false},
      {"received/accepted", is_journal_boilerplate_line, "Received: 3 May 2021 / Accepted: 9 June 2021", true},
      {"received without colon", is_journal_boilerplate_line, "received 3 May 2021", false},
      {"four commas", is_journal_boilerplate_line, "A, B, C, D, E", true},
      {"www short", is_journal_boilerplate_line, "Visit www.example.com for more", true},
      {"www long", is_journal_boilerplate_line, "Visit www.example.com " + std::string(70, 'x'), false},
      {"doi domain short", is_journal_boilerplate_line, "https://doi.org/10.1000/xyz", true},
      {"doi domain long", is_journal_boilerplate_line, "see doi.org/10.1000/xyz " + std::string(110, 'y'), false},
      {"doi domain long et al", is_journal_boilerplate_line,
       "Smith et al. see doi.org/10.1000/xyz " + std::string(110, 'y'), true},
      {"chinese label", is_journal_boilerplate_line, "研究论文", true},
      {"numbered affiliation", is_journal_boilerplate_line, "1Department of Chemistry, University of X", true},
      {"numbered affiliation direct", is_numbered_affiliation_line, "1Department of Chemistry, University of X", true},
      {"digit blank department", is_numbered_affiliation_line, "1 Department of Chemistry", false},
      {"check for updates", is_journal_boilerplate_line, "Check for updates", true},
      {"short citation", is_journal_boilerplate_line, "Phys. Rev. Lett. 12, 2020", true},
      {"plain title", is_journal_boilerplate_line, "Graphene growth on copper foils", false},
      {"country ending", is_affiliation_line, "Dept. of Physics, Univ. of X, Tokyo, Japan.", true},
      {"country without period", is_affiliation_line, "Tokyo, Japan", false},
      {"university lab", is_affiliation_line, "State Key Laboratory, Example University", true},
      {"republic", is_affiliation_line, "Prague, Czech Republic.", true},
      {"two named pairs", is_author_list_line, "Alice Smith and Bob Jones.", true},
      {"two named pairs no period", is_author_list_line, "Alice Smith and Bob Jones", false},
      {"han names", is_author_list_line, "张三，李四，王五", true},
      {"email", is_author_list_line, "alice@example.org", true},
      {"marked names", is_author_list_line, "Alice Smith*, Bob Jones", true},
      {"comma names", is_author_list_line, "Alice Smith, Bob Jones, Carol K. White", true},
      {"title with commas", is_author_list_line, "Graphene, silicene and germanene: a review", false},
      {"trailing comma names", is_author_list_line, "Alice Smith, Bob Jones,", true},
      {"byline", is_author_list_line, "by Gregory R. Warnes", true},
  };
  // EXPECT_EQ goes on after a failure, so one run reports every wrong row, and the name and line
  // printed with it tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.line), c.expected) << c.name << ": " << c.line;
}

// Kinds of front-page lines, each described by its shape, never by one publisher's wording.
TEST(LineClassifiers, KindsOfFrontPageLines) {
  // Bars alone do not make a banner: the norm row has four and fails, the journal row has two and
  // passes. A page number at the end turns "3.2 Simulation results" into a contents entry; without
  // it the line is a heading. The leaders here are runs of eight dots, while the three dots of
  // "Waiting for..." do not count. A document kind must be the whole line, perhaps with a number;
  // a title that merely contains one is refused.
  const std::vector<Case> cases = {
      {"series name", is_journal_boilerplate_line, "IEEE Transactions on Pattern Analysis", true},
      {"series name of another publisher", is_journal_boilerplate_line, "ACM Transactions on Graphics", true},
      {"report number", is_journal_boilerplate_line, "ABC-PUB-21-123-T", true},
      {"hyphenated title word", is_journal_boilerplate_line, "State-of-the-art methods for data", false},
      {"copyright line", is_journal_boilerplate_line, "\u00A9 2021 The Authors", true},
      {"banner with bars", is_journal_boilerplate_line, "Journal Name | Vol 585 | 17 September 2020", true},
      {"a norm in a formula", is_journal_boilerplate_line, "where |x| < 1 and |y| < 2", false},
      {"self citation", is_journal_boilerplate_line, "J. Stat. Softw. 12, 1-20 (2021)", true},
      {"submission banner", is_journal_boilerplate_line, "Physics Proceedings Submission", true},
      {"document kind", is_journal_boilerplate_line, "Software Manual", true},
      {"document kind with number", is_document_kind_line, "Technical Report No. 2021-08", true},
      {"vignette", is_document_kind_line, "Vignette", true},
      {"a title naming a kind", is_document_kind_line, "A Manual of Robust Regression Methods", false},
      {"a title ending in a kind", is_document_kind_line, "Applied Econometrics with R: Package Vignette and Errata", false},
      {"byline of two", is_byline, "By A. Smith and B. Jones", true},
      {"by in prose", is_byline, "by the method of moments", false},
      {"dot leader", is_contents_line, "2.1 Methods........ 2.2 M-functions ........", true},
      {"spaced leader", is_contents_line, "Introduction . . . . . . . . 1", true},
      {"numbered entry", is_contents_line, "3.2 Simulation results 14", true},
      {"numbered heading", is_contents_line, "3.2 Simulation results", false},
      {"an ellipsis in a title", is_contents_line, "Waiting for... something", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.test(c.line), c.expected) << c.name << ": " << c.line;
}

TEST(LineClassifiers, AuthorMarksAndCounting) {
  EXPECT_TRUE(has_numbered_author_marks("John Smith1, Jane Doe2, Wei Zhang3 and Ana Lopez1"));
  EXPECT_FALSE(has_numbered_author_marks("Deep learning for protein structure prediction"));
  EXPECT_TRUE(has_author_mark("Smith†"));
  EXPECT_FALSE(has_author_mark("Smith"));
  // The digits 1, 2 and 2 count. The last character is an Arabic-Indic digit outside ASCII, so
  // counting by Unicode class would give 4.
  EXPECT_EQ(count_ascii_digits("a1b22c٣"), 3u);
  EXPECT_TRUE(has_ascii_digit("x9"));
  // "bob" starts in lower case. A count of 2, not 3, means that one of the three tokens with a
  // capital is left out too, so accepting each capitalised token would fail here.
  EXPECT_EQ(count_capitalised_tokens({"*Alice", "B", "bob", "Éva,"}), 2u);
  // With false only the ASCII comma splits. Pieces are trimmed and blank ones dropped, which
  // leaves "a" and "b，c".
  auto pieces = split_comma_pieces(" a , ,b，c ", false);
  // Stops the test on a wrong size, since pieces[1] could otherwise read past the end.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[1], "b，c");
  // With true the full-width comma splits as well, so "b，c" comes apart and the pieces are a, b
  // and c.
  EXPECT_EQ(split_comma_pieces(" a , ,b，c ", true).size(), 3u);
}

// Length and wording work together in is_prose_sentence. "Here, we report it." has 19 bytes and is
// refused despite its opener, while the same opener in a longer line passes, in capitals as well;
// at 221 bytes even a run of one letter passes. Both Chinese rows open with the same four
// characters, but the one of 7 characters fails and the one of 27 passes.
TEST(TitleShapeTests, Table) {
  // This makes 119 bytes (20 words of 5 letters and 19 blanks), well below the 221 bytes that pass
  // on length alone, and it holds no verb.
  const std::string twenty_words = repeat("alpha", 20);
  // The 16-word row passes because of "was": the row of 20 words has no verb and fails.
  // is_section_heading_line wants the heading to fill the line after its number, while
  // is_heading_phrase_line accepts further words, so the same line about results and discussion
  // gets opposite answers. ends_with_connector_word compares whole words, hence "strand" fails,
  // and wants text before the connector, hence a lone "AND" fails.
  const std::vector<Case> cases = {
      {"221 bytes is prose", is_prose_sentence, std::string(221, 'a'), true},
      {"19 bytes never prose", is_prose_sentence, "Here, we report it.", false},
      {"here opener", is_prose_sentence, "Here, we report a new catalyst for water splitting", true},
      {"HERE opener any case", is_prose_sentence, "HERE, we report a new catalyst for water splitting", true},
      {"20 words no verb", is_prose_sentence, twenty_words, false},
      {"16 words with was", is_prose_sentence, repeat("alpha", 8) + " was " + repeat("beta", 7), true},
      {"collapsed blanks", is_prose_sentence, "In   this work  we study the growth", true},
      {"short chinese", is_prose_sentence, "本文研究新方法", false},
      {"long chinese", is_prose_sentence, "本文研究了一种新型催化剂的制备方法及其在水分解中的应用", true},
      {"citation connector", is_prose_sentence, "12–15 However, the growth is slow", true},
      {"connector direct", starts_with_citation_connector, "12-15 Thus, it follows", true},
      {"connector all digits", starts_with_citation_connector, "12345678", false},
      {"numbered heading", is_section_heading_line, "2.1 Results and Discussion", true},
      {"heading extra words", is_section_heading_line, "Results and discussion of the model", false},
      {"heading phrase", is_heading_phrase_line, "Results and discussion of the model", true},
      {"number alone", is_section_heading_line, "3", false},
      {"chinese heading", is_section_heading_line, "1. 引言", true},
      {"formula Mo2C", is_formula_fragment_line, "Mo2C", true},
      {"formula x+y", is_formula_fragment_line, "x + y = 1", true},
      {"long word", is_formula_fragment_line, "Nanostructured", false},
      {"paren received", is_parenthetical_line, "(Received 12 May 2020)", true},
      {"paren smith comma", is_parenthetical_line, "Smith, J. (2019)", true},
      {"paren smith", is_parenthetical_line, "Smith J (2019)", false},
      {"connector and", ends_with_connector_word, "Effects of strain and", true},
      {"connector comma and", ends_with_connector_word, "Effects of strain, and", true},
      {"strand", ends_with_connector_word, "Effects of strand", false},
      {"only AND", ends_with_connector_word, "AND", false},
      {"statement as the", is_statement_fragment, "3 samples act as the reference", true},
      {"statement based on", is_statement_fragment, "A classifier based on", true},
      {"title no statement", is_statement_fragment, "Deep learning for protein folding", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.test(c.line), c.expected) << c.name << ": " << c.line;
}

// What stands near a title on a first page but is never one, and the lines a title never runs
// into.
TEST(NotATitle, Table) {
  // Near misses stand beside the hits. A caption or theorem label needs its number, so "Table 2."
  // and "Table A1:" pass and "Table tennis" fails. A month and year count at the end of a line or
  // after "Updated", but not inside a title such as "The crisis of September 2008"; "may 2 times"
  // has no year. "Version" with a number counts when it opens the line, not after a title's first
  // word. The initial K. is what makes "Priya K. Nair and Marta Kowalczyk" a stop line.
  const std::vector<Case> cases = {
      {"R prompt", is_code_prompt_line, "R> library(\"laeken\") R> data(\"eusilc\")", true},
      {"Python prompt", is_code_prompt_line, ">>> import numpy as np", true},
      {"shell prompt", is_code_prompt_line, "$ make install", true},
      {"arrow in a title", is_code_prompt_line, "Graphs -> trees: a survey", false},
      {"figure caption", is_caption_line, "Figure 1:The jocci series and its fitted values", true},
      {"table caption", is_caption_line, "Table 2. Estimates of the model", true},
      {"short figure label", is_caption_line, "Fig. 3", true},
      {"appendix table", is_caption_line, "Table A1: Data sources", true},
      {"table in a title", is_caption_line, "Table tennis rankings by Elo rating", false},
      {"definition label", is_theorem_label_line, "Definition 2", true},
      {"theorem with a name", is_theorem_label_line, "Theorem 3.1 (Bayes) Let X be", true},
      {"definition in a title", is_theorem_label_line, "Definitions of poverty in official statistics", false},
      {"date with day", is_date_line, "February 18, 2021", true},
      {"names and a date", is_date_line, "Roger Koenker and Pin Ng February 18, 2021", true},
      {"day first", is_date_line, "1 May 2020", true},
      {"ISO date", is_date_line, "geepack version 1.3.9 as of 2022-08-16", true},
      {"month and year ending a line", is_date_line, "Omics Data November 2022", true},
      {"updated line", is_date_line, "Updated May 2021, including new section on stability assessment", true},
      {"month and year inside a title", is_date_line, "The crisis of September 2008 and its aftermath in Europe", false},
      {"may as a verb", is_date_line, "How users may 2 times fail", false},
      {"e-mail", has_email_address, "Contact: jane.doe@example.org", true},
      {"at sign alone", has_email_address, "prices @ 5 dollars", false},
      {"stop: author list", is_title_stop_line, "Alice Smith1, Bob Jones2 and Carol White3", true},
      {"stop: names at universities", is_title_stop_line,
       "Christophe Dutang Université Paris Dauphine Vincent Goulet Université Laval", true},
      {"stop: department", is_title_stop_line, "Department of Statistics", true},
      {"stop: date", is_title_stop_line, "November 1, 2022", true},
      {"stop: e-mail", is_title_stop_line, "jane@example.org", true},
      {"no stop: title words", is_title_stop_line, "for count data in R", false},
      {"stop: names with an initial", is_title_stop_line, "Priya K. Nair and Marta Kowalczyk", true},
      // Two names joined by "and" are shaped like a title: the lines around decide (reads_as_byline).
      {"no stop: names joined by and alone", is_title_stop_line, "Priya Nair and Marta Kowalczyk", false},
      {"version line", is_running_or_version_line, "Version 3.2-4, November 2020", true},
      {"release line", is_running_or_version_line, "Release 0.9.1", true},
      {"running line with volume and pages", is_running_or_version_line,
       "Journal of Computational Statistics (2021) 13:121-142", true},
      {"report number", is_running_or_version_line, "Technical Report No. 2021-08", true},
      {"status line", is_running_or_version_line, "Preprint, under review", true},
      {"draft line", is_running_or_version_line, "DRAFT VERSION FEBRUARY 26, 2021", true},
      {"proceedings banner", is_running_or_version_line, "Proceedings of the ASME 2023", true},
      {"journal banner", is_running_or_version_line, "North-Western European Journal of Mathematics", true},
      {"a title that starts like a status line", is_running_or_version_line, "Preprint Template for ASME", false},
      {"a title with a version", is_running_or_version_line,
       "FlexMix Version 2: Finite Mixtures with Concomitant Variables", false},
      {"a title with a version at its end", is_running_or_version_line, "Template Article with Examples: v6.31", false},
      {"a title about journals", is_running_or_version_line, "Example of a Journal article", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.test(c.line), c.expected) << c.name << ": " << c.line;
  // The blank before the date goes with it, so none trails the names.
  EXPECT_EQ(without_trailing_date("Roger Koenker and Pin Ng February 18, 2021"), "Roger Koenker and Pin Ng");
  // The brackets around the date go too; removing the date alone would leave "Graphene growth ()".
  EXPECT_EQ(without_trailing_date("Graphene growth (May 2020)"), "Graphene growth");
  EXPECT_EQ(without_trailing_date("No date here"), "No date here");
}

// What the front matter may take out of a page: names, not sentences.
TEST(NamesNotSentences, Table) {
  // No single feature decides is_body_text_line. Commas occur in the clauses about corpus
  // handling, which are body text, and in the author list, which is not. A leading number goes
  // with body text in "3 Creating Sparse Matrices" but not in the row of the heat transfer
  // laboratory. Lower-case words outnumber capitalised ones 6 to 2 in the "Metadata:" row, while
  // the row with particles has 4 of each and is not body text.
  const std::vector<Case> cases = {
      {"clause with a verb", is_body_text_line,
       "The book is accompanied by the R package AER (Kleiber and Zeileis 2019), which contains data", true},
      {"verb after a bracket", is_body_text_line,
       "This article is a (slightly) modified version of Grun and Leisch (2008a), published in JSS.", true},
      {"inline numbered list", is_body_text_line,
       "From the simplest to the most sophisticated, these functions are: 1. rmixture 2. rnorm", true},
      {"numbered list item", is_body_text_line, "1. Differential item functioning in the Rasch model", true},
      {"numbered section heading", is_body_text_line, "3 Creating Sparse Matrices", true},
      {"sub-section number", is_body_text_line, "2.1 The Structure Of Objects", true},
      {"more lower-case words than names", is_body_text_line,
       "Metadata: corpus specific: 0, document level (indexed): 0 Content: documents: 5", true},
      {"caption in the line", is_body_text_line, "19mm (0.75 in) Figure 1: Layout of papers.", true},
      {"comma-separated clauses", is_body_text_line,
       "Import, corpus handling, data preprocessing, metadata management, and creation of matrices", true},
      {"author list", is_body_text_line, "Achim Zeileis, Christian Kleiber and Torsten Hothorn", false},
      {"names with affiliation", is_body_text_line, "Douglas Bates Department of Statistics University of Wisconsin",
       false},
      {"particles of names", is_body_text_line, "Ludwig van Beethoven and Maria de la Cruz", false},
      {"e-mail line", is_body_text_line, "abc@sample.com and Author Name2 xyz@sample.com", false},
      {"date line", is_body_text_line, "Received 3 May 2021; accepted 9 June 2021", false},
      {"numbered affiliation with commas", is_body_text_line,
       "1 Heat Transfer Laboratory, Department of Mechanical Engineering, MIT", false},
      {"finite verb around an acronym", is_clause_line, "The lme4 package provides R functions to fit models", true},
      {"participles in a title", is_clause_line, "Using the raschtree function for detecting differential item functioning",
       false},
      {"lower-case title words", is_clause_line, "Applications of finite mixtures of regression models", false},
      {"initials and and", is_name_list_line, "A. Smith and B. Jones", true},
      {"two full names", is_name_list_line, "Soren Hojsgaard and Ulrich Halekoh", true},
      {"marked names", is_name_list_line, "Maria Rossi1,2*, Anna K. Berg3 & Li Wei\u2020", true},
      {"one name", is_name_list_line, "Maria Rossi", false},
      {"title words with of", is_name_list_line, "Bayesian Inference of Markov Chains and Trees", false},
      {"lower-case words", is_name_list_line, "Smith and the others", false},
      {"a one-word group is no person", is_name_list_line, "Package Vignette and Errata", false},
      // Names by marks only names carry; two groups joined by "and" carry none.
      {"two names alone", is_personal_name_line, "Priya Nair and Marta Kowalczyk", false},
      {"title nouns", is_personal_name_line, "Regression Models and Survival Analysis", false},
      {"comma between names", is_personal_name_line, "Priya Nair, Marta Kowalczyk", true},
      {"six names", is_personal_name_line,
       "Grace Hill, Pablo Ortega, Elena Petrova, Daniel O'Connor, Jonas Lindqvist and Wei Zhang", true},
      {"names with initials and marks", is_personal_name_line, "A. Smith1, B. Jones2 and C. White1,*", true},
      {"an initial", is_personal_name_line, "Anna K. Berg and Tom Kraus", true},
      {"a particle", is_personal_name_line, "Ludwig van Beethoven and Maria Rossi", true},
      {"affiliation numbers", is_personal_name_line, "Anders Berglund1 and Maria Rossi2", true},
      {"a byline", is_personal_name_line, "by Gregory R. Warnes", true},
      {"a byline after an unmapped glyph", is_personal_name_line, "by \uFFFDLukasz W\u00F3jcik", true},
      {"no list", is_personal_name_line, "Marta Kowalczyk", false},
      {"one name", is_one_name_line, "Paul Erd\u0151s", true},
      {"one name in capitals", is_one_name_line, "ANNA K. BERG", true},
      {"an institution", is_one_name_line, "Charles University", false},
      {"title words", is_one_name_line, "Kernel Methods for Data", false},
      {"names and a date", is_names_line, "Ji\u0159\u00ED H\u00E1jek June 2023", true},
      {"a date alone", is_names_line, "June 2023", false},
  };
  // Two full names joined by "and" satisfy is_name_list_line, while is_personal_name_line also
  // wants a sign such as a comma, an initial, a particle, an affiliation number or a leading "by".
  // "Charles University" has the shape of a name, so its wording must rule it out. is_names_line
  // allows a date after a name but needs the name: "June 2023" alone fails.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.line), c.expected) << c.name << ": " << c.line;
}

// A line of two names joined by "and" is shaped like a title ("Sparse Models and Kernel Methods"):
// the page's evidence tells which it is.
TEST(BylineOrTitle, ThePageDecides) {
  // A small page and the one line of it to judge. The same words can be a title or a byline, so a
  // row also gives the lines around them and the author metadata.
  struct Page {
    const char* name;
    // Views of string literals, which last for the whole run; a row that built a line at run time
    // would leave its view dangling.
    std::vector<std::string_view> lines;
    std::size_t line;
    // Rows without author metadata hold an empty string, not a null pointer, from which neither a
    // string nor a string_view can be built.
    const char* author_metadata;
    bool byline;
  };
  // Names below a line make it the title; a title above it, or an affiliation or a date below it,
  // makes a line of names the byline. In the row "a title's second line" the university below
  // would suggest a byline, but the line above breaks off at "for", so this one continues it.
  // Author metadata that matches marks the names, and the other line of that page stays a title.
  // Names with a comma and an initial need no neighbours. With no evidence for names, the line is
  // a title.
  const std::vector<Page> pages = {
      {"a title above its byline", {"Sparse Models and Kernel Methods", "", "Anders Berglund and Maria Rossi"}, 0, "",
       false},
      {"a title above one name", {"Sparse Models and Kernel Methods", "Paul Erd\u0151s", "June 2023"}, 0, "", false},
      {"a byline under a title", {"Sparse Models and Kernel Methods", "", "Anders Berglund and Maria Rossi", "",
                                  "1 Introduction"}, 2, "", true},
      {"a byline above an affiliation", {"Anders Berglund and Maria Rossi", "Department of Statistics, Lund University"},
       0, "", true},
      {"a byline above a date", {"Anders Berglund and Maria Rossi", "June 12, 2023"}, 0, "", true},
      {"a title's second line", {"Nonparametric Tests for", "Sparse Models and Kernel Methods", "Lund University"}, 1,
       "", false},
      {"names the metadata gives", {"Kernel Methods and Sparse Models", "Anders Berglund and Maria Rossi"}, 1,
       "Anders Berglund; Maria Rossi", true},
      {"a title the metadata does not name", {"Kernel Methods and Sparse Models", "Anders Berglund and Maria Rossi"}, 0,
       "Anders Berglund; Maria Rossi", false},
      {"names with their marks", {"Maria Rossi, Anna K. Berg and Tom Kraus"}, 0, "", true},
      {"a title alone", {"Sparse Models and Kernel Methods", "", "1 Introduction"}, 0, "", false},
  };
  for (const auto& p : pages) EXPECT_EQ(reads_as_byline(p.lines, p.line, p.author_metadata), p.byline) << p.name;
}

// The match goes by names and not by the exact text: "and" against a comma or capitals against
// small letters make no difference, and one of several authors is enough.
TEST(BylineOrTitle, AuthorMetadata) {
  EXPECT_TRUE(repeats_author_metadata("Anders Berglund and Maria Rossi", "Anders Berglund, Maria Rossi"));
  EXPECT_TRUE(repeats_author_metadata("ANDERS BERGLUND", "Anders Berglund and Maria Rossi"));
  EXPECT_FALSE(repeats_author_metadata("Kernel Methods and Sparse Models", "Anders Berglund and Maria Rossi"));
  // A given name by itself is too little, although the entry contains it.
  EXPECT_FALSE(repeats_author_metadata("Maria", "Anders Berglund and Maria Rossi"));
  // A hostile Author entry is passed over, whatever it holds.
  EXPECT_TRUE(repeats_author_metadata("Anders Berglund", "Anders Berglund " + std::string(100, 'x')));
  // The entry is 16 bytes over the limit. The name still opens it, so cutting the entry to the
  // limit instead of passing it over would give true and fail here.
  EXPECT_FALSE(repeats_author_metadata("Anders Berglund", "Anders Berglund " + std::string(kMaxAuthorMetadataBytes, 'x')));
  // The title's own "and" stays; only the two names at the end and the "and" between them are cut,
  // although the metadata joins the names with a semicolon.
  EXPECT_EQ(without_trailing_author_names("Kernel Methods and Sparse Models Anders Berglund and Maria Rossi",
                                          "Anders Berglund; Maria Rossi"),
            "Kernel Methods and Sparse Models");
  EXPECT_EQ(without_trailing_author_names("Kernel Methods and Sparse Models", "Anders Berglund"),
            "Kernel Methods and Sparse Models");
  // An empty author entry matches no words, so a document without author metadata keeps its title
  // whole.
  EXPECT_EQ(without_trailing_author_names("Kernel Methods and Sparse Models", ""), "Kernel Methods and Sparse Models");
}

// The function takes one code point, hence the U literals; a single UTF-8 byte would not do, as É
// takes two.
TEST(TitleShapeTests, UpperLetter) {
  EXPECT_TRUE(is_upper_letter(U'A'));
  EXPECT_FALSE(is_upper_letter(U'a'));
  EXPECT_TRUE(is_upper_letter(U'É'));
  EXPECT_FALSE(is_upper_letter(U'é'));
  // Han characters have no case, so a test that looks for capitals finds none in a purely Chinese
  // line.
  EXPECT_FALSE(is_upper_letter(U'学'));
}

}  // namespace
}  // namespace papyrel::metadata

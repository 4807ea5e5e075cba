// Lines set near a title that are never one: code after a prompt, captions, theorem labels, dates,
// e-mail addresses, lines of personal names (also introduced by "by"), body text and clauses,
// version, running, status and banner lines, labels of a document's kind and entries of a table of
// contents. Every road that picks a title uses them. Pure functions of one line.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace papyrel::metadata {

// A line of code after an interpreter prompt ("R> library(x)", ">>> import x", "$ make").
bool is_code_prompt_line(std::string_view line);
// A figure, table or listing caption ("Figure 1: ...", "Table 2. ...", "Fig. 3").
bool is_caption_line(std::string_view line);
// A numbered theorem-like label ("Definition 2", "Theorem 3.1 (Bayes)", "Lemma 4.").
bool is_theorem_label_line(std::string_view line);
// A calendar date with a day ("February 18, 2021", "1 May 2020", "2022-08-07") anywhere in the
// line, or a month and year at the line's start or end ("Updated May 2021", "... November 2022").
bool has_calendar_date(std::string_view line);
// A short line that carries a date: a date line of the front matter, or a name list ending in one.
bool is_date_line(std::string_view line);
// An e-mail address anywhere in the line.
bool has_email_address(std::string_view line);
// The line without a trailing calendar date (and the separators before it).
std::string_view without_trailing_date(std::string_view line);
// A line a title never runs into: an author list or author line, a line of personal names, an
// affiliation (or a line naming a university, institute, department, laboratory, college or
// faculty), a byline ("by Gregory R. Warnes"), an e-mail address or a date line.
bool is_title_stop_line(std::string_view line);
// Body text rather than a line of names: an item of a numbered list or a numbered section heading
// ("1. Differential item functioning", "2 The structure of xts"), a caption, a run of lower-case words with a
// verb in it ("is accompanied by the"), more lower-case words than capitalised ones, or more than
// three comma-separated clauses. Name particles ("of", "van", "de") and e-mail addresses count as
// neither.
bool is_body_text_line(std::string_view line);
// The part of that test a title in sentence case passes: a numbered item or heading, a caption, a
// run of lower-case words around a finite verb ("package provides R functions to fit"), or more
// than three comma-separated clauses. Participles ("for detecting", "generalized") and a majority
// of lower-case words are a title's too.
bool is_clause_line(std::string_view line);
// Groups of two to four capitalised words joined by commas, "and" or "&", with initials,
// particles and author marks ("A. Smith and B. Jones", "Maria Rossi, Anna K. Berg", "Jones1,2 &
// Smith*"). The shape alone does not tell names from a title ("Sparse Models and Kernel Methods"):
// reads_as_byline decides by the lines around.
bool is_name_list_line(std::string_view line);
// A line of personal names by marks only names carry: a comma between the names, author marks or
// affiliation numbers, an initial, a particle ("van", "de"), or "by" before them. Never a title.
bool is_personal_name_line(std::string_view line);
// A line of one personal name: two to four capitalised words of letters ("Paul Erdős", "Anna K.
// Berg", "ANDERS BERGLUND"), author marks allowed, no institution word. A title's words may take
// that shape too: only its place right under a title makes it a byline.
bool is_one_name_line(std::string_view line);
// A line that may stand for the authors under a title: a list of names, an author list, names
// with affiliation numbers, one person's name ("Paul Erdős", "ANNA K. BERG"), each also with a
// date after it ("Jiří Hájek June 2023").
bool is_names_line(std::string_view line);
// The line holds only names of the document's author metadata (the PDF's Author entry), and at
// least half of them. Metadata longer than kMaxAuthorMetadataBytes is never repeated.
inline constexpr std::size_t kMaxAuthorMetadataBytes = 1000;
bool repeats_author_metadata(std::string_view line, std::string_view author_metadata);
// A title set in one block with the byline under it in its own type ("Kernel Methods and Sparse
// Models Anders Berglund and Maria Rossi"): the title without the closing words that repeat the
// author metadata; unchanged when they do not, or when fewer than two words would be left.
std::string_view without_trailing_author_names(std::string_view title, std::string_view author_metadata);
// Whether line `i` of `lines` is a byline rather than a title, by the evidence of the page: its
// own marks, the author metadata, and the lines around it. A line of two groups of capitalised
// words joined by "and" is the title when a line of names follows it, and a byline when it stands
// under a title or above the affiliation, e-mail or date of an author block.
bool reads_as_byline(const std::vector<std::string_view>& lines, std::size_t i,
                     std::string_view author_metadata = {});
// A line set near a title that is never one: a version or release line ("Version 3.2-4, November
// 2020"), a running line with a journal's or series' volume, year or pages ("Journal of
// Computational Statistics (2021) 13:121-142", "Technical Report No. 2021-08"), a status line
// ("Preprint, under review"), a date line, a label of a document's kind ("Software Manual") or an
// entry of a table of contents.
bool is_running_or_version_line(std::string_view line);

}  // namespace papyrel::metadata

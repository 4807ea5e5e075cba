// Lines set near a title that are never one: code after a prompt, captions, theorem labels, dates,
// e-mail addresses, lines of personal names (also introduced by "by"), body text and clauses,
// version, running, status and banner lines, labels of a document's kind and entries of a table of
// contents. Every road that picks a title uses them. Pure functions of one line.
#pragma once

#include <string_view>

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
// Personal names joined by commas, "and" or "&", with initials, particles and author marks
// ("A. Smith and B. Jones", "Maria Rossi, Anna K. Berg", "Jones1,2 & Smith*").
bool is_name_list_line(std::string_view line);
// A name list that holds no word shaped like a title's noun or adjective ("Regression",
// "Analysis", "Penalized", "Statistics"): a line of personal names, which is never a title.
bool is_personal_name_line(std::string_view line);
// A line set near a title that is never one: a version or release line ("Version 3.2-4, November
// 2020"), a running line with a journal's or series' volume, year or pages ("Journal of
// Computational Statistics (2021) 13:121-142", "Technical Report No. 2021-08"), a status line
// ("Preprint, under review"), a date line, a label of a document's kind ("Software Manual") or an
// entry of a table of contents.
bool is_running_or_version_line(std::string_view line);

}  // namespace papyrel::metadata

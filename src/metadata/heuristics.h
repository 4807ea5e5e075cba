// Line tests and candidate builders for the front matter of a paper: what a banner, an
// affiliation, an author list, a section heading or body prose looks like in plain extracted text,
// and builders that recover titles and abstracts from special layouts. Every function is a pure
// function of its argument; none fails, logs or keeps state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace papyrel::metadata {

// --- Front-matter line classifiers -------------------------------------------------------------

bool is_journal_boilerplate_line(std::string_view line);
bool is_affiliation_line(std::string_view line);
bool is_numbered_affiliation_line(std::string_view line);
bool is_author_list_line(std::string_view line);
bool has_author_mark(std::string_view text);
bool has_numbered_author_marks(std::string_view line);
std::size_t count_ascii_digits(std::string_view text);
bool has_ascii_digit(std::string_view text);
std::size_t count_capitalised_tokens(const std::vector<std::string_view>& words);
// Pieces between commas (also U+FF0C when `fullwidth_too`), trimmed, empty pieces dropped.
std::vector<std::string_view> split_comma_pieces(std::string_view text, bool fullwidth_too);

// --- Title-shape and prose tests ---------------------------------------------------------------

bool is_prose_sentence(std::string_view line);
bool starts_with_citation_connector(std::string_view line);
bool is_statement_fragment(std::string_view line);
bool ends_with_connector_word(std::string_view line);
bool is_heading_phrase_line(std::string_view line);
bool is_parenthetical_line(std::string_view line);
bool is_section_heading_line(std::string_view line);
bool is_formula_fragment_line(std::string_view line);
bool is_upper_letter(char32_t c);

// --- What a title never is ------------------------------------------------------------------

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
// faculty), an e-mail address or a date line.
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
// ("Preprint, under review") or a date line.
bool is_running_or_version_line(std::string_view line);

// --- Title and abstract candidate builders -----------------------------------------------------

std::optional<std::string> title_from_title_label(std::string_view line);
std::optional<std::string> title_after_caps_kicker(std::string_view line);
std::optional<std::string> title_from_caps_lead_line(const std::vector<std::string_view>& lines);
std::optional<std::string> title_from_drop_cap(const std::vector<std::string_view>& lines);
std::optional<std::string> title_after_doi_link(std::string_view line);
std::optional<std::string> title_after_doi_phrase(std::string_view line);

struct RunOnFrontMatter {
  std::string title;
  std::optional<std::string> abstract;
};
// A front page run together without line breaks: title, then authors, then abstract.
std::optional<RunOnFrontMatter> split_run_on_front_matter(std::string_view text);
std::optional<std::string> abstract_from_run_on_text(std::string_view text);
std::string cut_before_keywords(std::string_view text);
// Resolves U+0002 hyphen markers: '-' between a letter and an upper-case letter, else dropped.
std::string clean_hyphen_markers(std::string_view text);
std::vector<std::string_view> rest_words(std::string_view line);
// The leading block of a paper's text (title area, authors, usually the abstract), lines joined by
// line feeds.
std::string front_matter_text(std::string_view text);

}  // namespace papyrel::metadata

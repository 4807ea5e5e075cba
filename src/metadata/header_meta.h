// Running headers and front matter of PDF text imported into a writing document: lines repeated
// at the top or bottom of most pages are removed, and the first page's title, author line and
// submission-date line are found and taken out as suggestions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::metadata {

struct FrontMatter {
  std::optional<std::string> title;
  std::optional<std::string> authors;
  std::optional<std::string> date_line;
};

// Removes repeated first/last lines of pages in place (pages are never added, removed or moved).
void strip_running_headers(std::vector<std::string>& pages);
FrontMatter analyze_front_matter(std::string_view first_page);
// The same around a title chosen elsewhere (none: the first page has none): its line on the page
// and the author and date lines near it.
FrontMatter analyze_front_matter(std::string_view first_page, std::optional<std::string> title);
// The text without the lines the record covers; lines re-joined with "\n".
std::string rewrite_front_matter(std::string_view text, const FrontMatter& front_matter);
// The text with the first line that holds `title` among other words (OCR of a scan groups the
// title with the lines before or after it into one paragraph) cut into the words before the
// title, the title, and the words after it, each a line of its own. Lines are compared in their
// collapsed form; a text without such a line comes back re-joined but otherwise unchanged.
std::string set_title_apart(std::string_view text, std::string_view title);

// Supporting operations.
// The words of the trimmed line joined by single spaces: the form in which lines are compared.
std::string collapse_whitespace(std::string_view line);
std::optional<std::string> first_nonempty_line(std::string_view text);
std::optional<std::string> last_nonempty_line(std::string_view text);
std::string remove_leading_line_matching(std::string_view page, std::string_view key);
std::string remove_trailing_line_matching(std::string_view page, std::string_view key);
// Institution words incl. "FACULTY" (no "LAB"); given an ASCII-upper copy.
bool has_institution_word(std::string_view upper);
bool is_submission_date_line(std::string_view line);
bool is_author_or_affiliation_line(std::string_view line);

// A line the front matter may take out of the page: an author list, a name line, an affiliation,
// an e-mail or a date line by the classifiers that guard titles, never body text (a clause, a
// numbered item or heading, a run of comma-separated clauses) and never longer than about three
// lines of body type. The author and date suggestions are chosen among these lines only, so a
// paragraph of the paper is never removed as front matter.
inline constexpr std::size_t kMaxFrontMatterLineBytes = 250;
bool is_front_matter_line(std::string_view line);

}  // namespace papyrel::metadata

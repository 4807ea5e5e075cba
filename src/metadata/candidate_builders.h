// Builders that recover a title or an abstract from special layouts of a front page: a "Title:"
// label, a capitals kicker before the title, a capitals lead line, a drop capital, a DOI line that
// runs into the title, a front page run together without line breaks. Each returns a string or
// nothing; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::metadata {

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

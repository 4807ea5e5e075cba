/*
 * Picks the pages worth searching for figures by trying cheap text patterns on each page in turn
 * and keeping the page at the first match. Patterns anchored with ^ are tried on one trimmed line
 * at a time, so they match at a line's start even when it is indented; the unanchored ones see the
 * whole page text. Each pattern is compiled on its first use and shared by later calls.
 */
#include "pdf/prefilter.h"

#include <algorithm>

#include "pdf/text_quality.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::pdf {

namespace {

// The number needs a colon, full stop or closing bracket after it: "Fig. 2a:" and "Table 3."
// match, "Figure 3 shows" does not.
const utils::Regex& figure_caption_line_re() {
  static const utils::Regex re =
      *utils::Regex::compile(R"((?i)^(?:Fig(?:ure)?\.?\s*\d+[a-z]?|Scheme\s+\d+|Table\s+\d+)\s*[:.)])");
  return re;
}
const utils::Regex& nature_figure_caption_re() {
  static const utils::Regex re = *utils::Regex::compile(R"((?i)^Figure\s+\d+[a-z]?\s*\|)");
  return re;
}
const utils::Regex& nature_figure_anywhere_re() {
  static const utils::Regex re = *utils::Regex::compile(R"((?i)Figure\s+\d+[a-z]?\s*\|)");
  return re;
}
const utils::Regex& figure_line_start_re() {
  static const utils::Regex re =
      *utils::Regex::compile(R"((?i)^(?:Figure\s+\d+[a-z]?|Fig(?:\.|ure)?\.?\s*\d+[a-z]?|Scheme\s+\d+)\b)");
  return re;
}
const utils::Regex& sparse_figure_mention_re() {
  static const utils::Regex re = *utils::Regex::compile(R"((?i)\b(?:Figure|Fig\.)\s*\d+[a-z]?\b)");
  return re;
}

// Calls `visit` with every line (CR before LF dropped), trimmed, skipping empty ones; stops when
// `visit` returns true and reports whether it did.
template <class Visit>
bool any_trimmed_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
    const std::string trimmed = utils::trim(line);
    if (!trimmed.empty() && visit(trimmed)) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

}  // namespace

bool caption_line_matches(std::string_view text) {
  return any_trimmed_line(text, [](const std::string& line) {
    return nature_figure_caption_re().is_match(line) || figure_caption_line_re().is_match(line);
  });
}

bool page_may_have_figure(std::string_view text) {
  // A page without text gives nothing to judge by, so it stays a candidate.
  if (utils::is_blank(text)) return true;
  if (caption_line_matches(text)) return true;
  if (nature_figure_anywhere_re().is_match(text)) return true;
  if (any_trimmed_line(text, [](const std::string& line) { return figure_line_start_re().is_match(line); }))
    return true;
  // A mention in mid-sentence counts only on a page of at most 500 visible characters; a fuller
  // page that got this far is dropped.
  if (count_visible_chars(text) > 500) return false;
  return sparse_figure_mention_re().is_match(text);
}

std::vector<std::uint32_t> figure_candidate_pages(const std::vector<std::string>& page_texts,
                                                  const std::vector<std::uint32_t>& extra_pages) {
  std::vector<std::uint32_t> pages;
  for (std::size_t i = 0; i < page_texts.size(); ++i)
    if (page_may_have_figure(page_texts[i])) pages.push_back(static_cast<std::uint32_t>(i + 1));
  // With pages 2 and 5 found and extras 3 and 5, the list becomes 2, 5, 3, which the sort below
  // turns into 2, 3, 5.
  for (std::uint32_t extra : extra_pages)
    if (std::find(pages.begin(), pages.end(), extra) == pages.end()) pages.push_back(extra);
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

}  // namespace papyrel::pdf

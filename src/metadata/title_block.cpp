#include "metadata/title_block.h"

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <unicode/uchar.h>

#include "pdf/native_text.h"
#include "pdf/render/pdfium_binding.h"
#include "pdf/text_assembly.h"
#include "metadata/heuristics.h"
#include "metadata/metadata.h"
#include "metadata/text_terms.h"

namespace papyrel::metadata {

namespace {

using pdf::StructuredBlock;
using pdf::StructuredLine;
using pdf::StructuredPage;

// Sizes closer than this are one type size (the engines report sizes with small scaling noise).
constexpr float kSameSize = 0.15f;
// A mark set this much smaller than its line (a footnote star, an affiliation letter) is no part
// of the title text.
constexpr float kMarkSizeDrop = 0.6f;
// The title type must be at least this much larger than the body type.
constexpr float kTitleOverBody = 1.0f;

bool usable_size(const std::optional<float>& size) { return size && std::isfinite(*size) && *size > 0.0f; }

struct Candidate {
  std::string text;
  float max_size = 0.0f;
  double top = 0.0;
  float size = 0.0f;  // the run's type size (runs only)
  bool is_short = false;  // a run shorter than a title block, vetted as a short title
};

// Footnote and affiliation marks are a few characters ("*", "1,2", "a"); a word in smaller type
// at a line's end (a typewriter word set a size down: "used by coverage") is text.
constexpr std::size_t kMaxMarkChars = 3;

// The line's text without the smaller marks at its two ends.
std::string line_text_without_marks(const StructuredLine& line, float size) {
  std::string_view text = trim_view(line.normalized_text);
  const auto& spans = line.spans;
  auto is_mark = [&](const pdf::StructuredSpan& s) {
    return usable_size(s.font_size) && *s.font_size < size - kMarkSizeDrop &&
           utils::count_code_points(join_words(s.normalized_text)) <= kMaxMarkChars;
  };
  for (std::size_t k = 0; k < spans.size() && is_mark(spans[k]); ++k) {
    std::string_view mark = trim_view(spans[k].normalized_text);
    if (!text.starts_with(mark)) break;
    text = trim_view(text.substr(mark.size()));
  }
  for (std::size_t k = spans.size(); k-- > 0 && is_mark(spans[k]);) {
    std::string_view mark = trim_view(spans[k].normalized_text);
    if (!text.ends_with(mark)) break;
    text = trim_view(text.substr(0, text.size() - mark.size()));
  }
  return std::string(text);
}

// A title page (a title, the authors and a date, little else) may set more of its characters in
// the title's type than in any other: so many characters at most, on so many lines at most, in the
// largest type make one (a short page of body text sets more lines in its largest type).
constexpr std::size_t kTitlePageChars = 400;
constexpr std::size_t kTitlePageLines = 3;

// The type size that sets most of the page's characters. On a title page, whose largest type sets
// the most of its few characters, the most used of the smaller types.
std::optional<float> body_size(const StructuredPage& page) {
  std::map<long, std::size_t> chars_by_size;  // size in tenths of a point
  std::map<long, std::size_t> lines_by_size;   // lines by the size of their largest span
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines) {
      long line_tenths = 0;
      for (const auto& span : line.spans)
        if (usable_size(span.font_size)) {
          const long tenths = std::lround(*span.font_size * 10.0f);
          chars_by_size[tenths] += utils::count_code_points(span.normalized_text);
          line_tenths = std::max(line_tenths, tenths);
        }
      if (line_tenths > 0) ++lines_by_size[line_tenths];
    }
  auto most_used = [&](long below) {
    std::optional<float> best;
    std::size_t best_chars = 0;
    for (const auto& [tenths, chars] : chars_by_size)
      if (tenths < below && chars > best_chars) {
        best_chars = chars;
        best = static_cast<float>(tenths) / 10.0f;
      }
    return best;
  };
  const auto body = most_used(std::numeric_limits<long>::max());
  if (!body || chars_by_size.size() < 2) return body;
  const auto largest = chars_by_size.rbegin();
  if (std::lround(*body * 10.0f) != largest->first || largest->second > kTitlePageChars ||
      lines_by_size[largest->first] > kTitlePageLines)
    return body;
  return most_used(largest->first);
}

bool has_letter(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (is_letter(utils::next_code_point(text, i))) return true;
  return false;
}

// Blocks the layout pass labelled "title", as they stand.
std::vector<Candidate> labelled_title_blocks(const StructuredPage& page) {
  std::vector<Candidate> out;
  for (const auto& block : page.blocks) {
    if (!block.role || *block.role != "title" || !block.bbox) continue;
    out.push_back({std::string(trim_view(block.normalized_text)), block_max_font_size(block), block.bbox->y});
  }
  return out;
}

// A title in the title block's type may be as short as two words ("xts FAQ") when that type is
// clearly a title's: this much larger than the body type.
constexpr float kShortTitleOverBody = 1.4f;

// One laid-out line with a usable type size and box, in reading order.
struct SizedLine {
  const StructuredLine* line = nullptr;
  float size = 0.0f;
  double top = 0.0;
  double height = 0.0;
  double left = 0.0;
  double right = 0.0;
};

// The type of a line: the largest size among its spans of words (marks left out), so that a line
// of the title continues across a word set in another font or a size down ("used by coverage"
// with a smaller typewriter word); the line's main size when it has no such span.
float line_type_size(const StructuredLine& line) {
  float size = 0.0f;
  for (const auto& span : line.spans)
    if (usable_size(span.font_size) && utils::count_code_points(join_words(span.normalized_text)) > kMaxMarkChars)
      size = std::max(size, *span.font_size);
  return size > 0.0f ? size : *line.font_size;
}

std::vector<SizedLine> sized_lines(const StructuredPage& page) {
  std::vector<SizedLine> out;
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines) {
      SizedLine l;
      l.line = &line;
      if (usable_size(line.font_size) && line.bbox) {
        l.size = line_type_size(line);
        l.top = line.bbox->y;
        l.height = line.bbox->height;
        l.left = line.bbox->x;
        l.right = line.bbox->x + line.bbox->width;
      }
      out.push_back(l);
    }
  return out;
}

bool same_size(float a, float b) { return std::fabs(a - b) <= kSameSize; }

// `next` stands right under `last`: below it, at most a line's height away.
bool stands_under(const SizedLine& last, const SizedLine& next) {
  return next.top > last.top && next.top - (last.top + last.height) <= std::max(next.height, last.height);
}

// Headings and labels that are set large on a first page but are never its title.
bool is_page_heading(std::string_view text) {
  const std::string u = ascii_upper(join_words(text));
  return is_section_heading_line(text) || is_journal_boilerplate_line(text) ||
         equals_any(u, {"CONTENTS", "TABLE OF CONTENTS", "ABSTRACT", "PREFACE", "FOREWORD", "SUMMARY", "APPENDIX",
                        "INDEX", "BIBLIOGRAPHY", "LIST OF FIGURES", "LIST OF TABLES", "NOMENCLATURE", "KEYWORDS",
                        "ACKNOWLEDGMENT", "ACKNOWLEDGEMENT"});
}

// A short run (fewer than four words or 24 bytes) stands for the title only in a type well above
// the body's, with two words or more of two letters or more, and when it is no page heading.
bool short_title_stands(std::string_view text, float size, float body) {
  if (size < body * kShortTitleOverBody) return false;
  std::size_t lettered = 0;
  for (auto w : split_words(text)) {
    std::size_t letters = 0;
    std::size_t i = 0;
    while (i < w.size())
      if (is_letter(utils::next_code_point(w, i))) ++letters;
    if (letters >= 2) ++lettered;
  }
  return lettered >= 2 && is_alphanumeric_char(first_char(text)) && !is_page_heading(text);
}

// Lower-case words other than the particles of names ("van", "de"): a subtitle has them, a line
// of names has not.
bool has_lower_case_word(std::string_view text) {
  for (auto w : split_words(text)) {
    if (!is_lower_case_char(first_char(w))) continue;
    const std::string lower = ascii_lower(w);
    if (!equals_any(lower, {"van", "von", "de", "di", "da", "del", "der", "den", "des", "du", "la", "le", "y", "bin",
                            "al", "el", "ter", "ten", "zu"}))
      return true;
  }
  return false;
}

// The lines in smaller type right under a title that belong to its block: at most two lines of one
// size, under the title's width, that are no author, affiliation, e-mail or date line, no heading
// and no prose, and hold a lower-case word (a line of names has none). A third line of the same
// size under them makes a paragraph, not a subtitle.
std::string subtitle_after(const std::vector<SizedLine>& lines, std::size_t last_title_line, float title_size,
                           double title_left, double title_right) {
  const std::size_t first = last_title_line + 1;
  if (first >= lines.size()) return {};
  const SizedLine& head = lines[first];
  if (head.size <= 0.0f || head.size >= title_size - kSameSize) return {};
  std::size_t end = first;
  while (end < lines.size() && end - first < 3 && lines[end].size > 0.0f && same_size(lines[end].size, head.size) &&
         stands_under(end == first ? lines[last_title_line] : lines[end - 1], lines[end]))
    ++end;
  if (end == first || end - first > 2) return {};
  std::string text;
  for (std::size_t k = first; k < end; ++k) {
    const SizedLine& l = lines[k];
    const double centre = (l.left + l.right) / 2.0;
    if (centre < title_left || centre > title_right) return {};
    const std::string_view t = trim_view(l.line->normalized_text);
    const std::string u = ascii_upper(t);
    const bool date_only = is_date_line(t) && count_words(t) < 6;
    if (t.empty() || is_author_list_line(t) || has_numbered_author_marks(t) || is_affiliation_line(t) ||
        is_numbered_affiliation_line(t) || is_name_list_line(t) || has_email_address(t) || contains(t, "@") ||
        contains_any(u, {"UNIVERSIT", "INSTITUT", "DEPARTMENT", "LABORATOR", "COLLEGE", "FACULTY"}) || date_only ||
        is_page_heading(t) || is_prose_sentence(t) || is_caption_line(t) || !has_lower_case_word(t))
      return {};
    if (!text.empty()) text.push_back(' ');
    text += line_text_without_marks(*l.line, l.size);
  }
  return text;
}

// Runs of consecutive lines, in reading order, set in one type size larger than the body type and
// standing one under the other: a change of size, a line beside or above the last, or a gap of
// more than a line ends a run. Only the runs in the largest type of the upper page stand for
// title blocks; a smaller heading there (authors, a banner) never does. A run keeps the smaller
// type subtitle standing under it.
std::vector<Candidate> large_type_runs(const StructuredPage& page) {
  std::vector<Candidate> out;
  const auto body = body_size(page);
  if (!body) return out;
  const std::vector<SizedLine> lines = sized_lines(page);
  struct LineRun {
    std::size_t first = 0;
    std::size_t last = 0;
    float max_size = 0.0f;
  };
  std::vector<LineRun> runs;
  std::optional<LineRun> run;
  auto close = [&] {
    if (run && lines[run->first].size >= *body + kTitleOverBody) runs.push_back(*run);
    run.reset();
  };
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const SizedLine& l = lines[k];
    // A label of the document's kind ("Software Manual", "Vignette") set in the title's type above
    // or below it is no part of the title.
    if (l.size <= 0.0f || is_document_kind_line(l.line->normalized_text)) {
      close();
      continue;
    }
    if (run && !(same_size(l.size, lines[run->first].size) && stands_under(lines[run->last], l))) close();
    if (!run) {
      run.emplace();
      run->first = k;
    }
    run->last = k;
    for (const auto& span : l.line->spans)
      if (usable_size(span.font_size)) run->max_size = std::max(run->max_size, *span.font_size);
  }
  close();

  float largest = 0.0f;
  std::vector<Candidate> all;
  for (const LineRun& r : runs) {
    const float size = lines[r.first].size;
    std::string text;
    double left = lines[r.first].left;
    double right = lines[r.first].right;
    for (std::size_t k = r.first; k <= r.last; ++k) {
      const std::string t = line_text_without_marks(*lines[k].line, size);
      left = std::min(left, lines[k].left);
      right = std::max(right, lines[k].right);
      if (t.empty()) continue;
      if (!text.empty()) text.push_back(' ');
      text += t;
    }
    const std::string_view trimmed = trim_view(text);
    const bool is_short = trimmed.size() < kTitleBlockMinBytes || count_words(trimmed) < kTitleBlockMinWords;
    // A run too short to be a title still sets the largest type (so that the authors' smaller
    // type never stands for a title), but is no candidate itself.
    const bool stands = !is_short || short_title_stands(trimmed, size, *body);
    if (stands)
      if (std::string subtitle = subtitle_after(lines, r.last, size, left, right); !subtitle.empty())
        text += " " + subtitle;
    Candidate c{std::move(text), r.max_size, lines[r.first].top, size};
    c.is_short = is_short && stands;
    if (c.top < kTitleBlockMaxTop && has_letter(c.text)) largest = std::max(largest, c.size);
    if (stands) all.push_back(std::move(c));
  }
  for (auto& c : all)
    if (same_size(c.size, largest)) out.push_back(std::move(c));
  return out;
}

bool qualifies(const Candidate& c) {
  const std::string_view t = trim_view(c.text);
  const bool long_enough = c.is_short || (t.size() >= kTitleBlockMinBytes && count_words(t) >= kTitleBlockMinWords);
  return long_enough && t.size() <= kTitleBlockMaxBytes && c.top < kTitleBlockMaxTop && !t.ends_with(':') &&
         !is_personal_name_line(t) && !is_running_or_version_line(t);
}

}  // namespace

float block_max_font_size(const StructuredBlock& block) {
  float max = 0.0f;
  for (const auto& line : block.lines)
    for (const auto& span : line.spans)
      if (span.font_size && !std::isnan(*span.font_size) && *span.font_size > max) max = *span.font_size;
  return max;
}

std::optional<std::string> largest_type_title_block(const StructuredPage& page) {
  std::vector<Candidate> candidates = labelled_title_blocks(page);
  if (candidates.empty()) candidates = large_type_runs(page);
  const Candidate* best = nullptr;
  for (const auto& c : candidates) {
    if (!qualifies(c)) continue;
    if (!best || c.max_size > best->max_size ||
        (c.max_size == best->max_size && trim_view(c.text).size() >= trim_view(best->text).size()))
      best = &c;
  }
  if (!best || !is_legible_text(best->text)) return std::nullopt;
  return std::string(trim_view(best->text));
}

std::optional<std::string> title_block_without_byline(const std::optional<std::string>& block,
                                                      std::string_view author_metadata) {
  if (!block || author_metadata.empty()) return block;
  if (repeats_author_metadata(*block, author_metadata)) return std::nullopt;
  return std::string(without_trailing_author_names(*block, author_metadata));
}

FirstPageLayout first_page_layout(const StructuredPage& page) {
  FirstPageLayout layout;
  layout.title_block = largest_type_title_block(page);
  for (const auto& block : page.blocks)
    for (const auto& line : block.lines)
      layout.lines.push_back({line.normalized_text, usable_size(line.font_size) ? *line.font_size : 0.0f});
  return layout;
}

Result<FirstPageLayout> read_first_page_layout(const std::string& pdf_path) {
  PAPYREL_TRY(auto binding, pdf::bind_pdfium());
  auto doc = binding.load_document(pdf_path);
  if (!doc) return Errf("pdfium load: {}", doc.error());
  if (doc->page_count() == 0) return FirstPageLayout{};
  auto page = doc->load_page(0);
  if (!page) return Errf("pdfium page 1: {}", page.error());
  auto text_page = page->load_text_page();
  if (!text_page) return Errf("pdfium page text 1: {}", text_page.error());
  auto chars = pdf::to_text_chars(pdf::read_page_chars(*text_page, page->width(), page->height()));
  const StructuredPage laid_out = pdf::page_from_text_chars(1, page->width(), page->height(),
                                                                   pdf::TextSourceType::native, std::move(chars));
  return first_page_layout(laid_out);
}

namespace {

// The bytes of `text` that hold its first `normalized` bytes of normalize_for_match output, then
// the rest of that word, without the author marks that may close it.
std::string_view prefix_of_normalized(std::string_view text, std::size_t normalized) {
  std::size_t produced = 0;
  std::size_t i = 0;
  while (i < text.size() && produced < normalized) {
    const std::size_t at = i;
    utils::next_code_point(text, i);
    produced += normalize_for_match(text.substr(at, i - at)).size();
  }
  while (i < text.size()) {
    std::size_t next = i;
    if (is_white_space(utils::next_code_point(text, next))) break;
    i = next;
  }
  std::string_view cut = trim_view(text.substr(0, i));
  for (bool removed = true; removed;) {
    removed = false;
    for (std::string_view mark : {"\u2217", "*", "\u2020", "\u2021", "\u00a7", "#", ","})
      if (cut.ends_with(mark)) {
        cut = trim_view(cut.substr(0, cut.size() - mark.size()));
        removed = true;
      }
  }
  return cut;
}

}  // namespace

std::string cut_title_at_font_drop(std::string_view title, const std::vector<LaidOutLine>& lines) {
  const std::string nt = normalize_for_match(title);
  if (nt.empty()) return std::string(title);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string first = normalize_for_match(lines[i].text);
    if (first.size() < std::min<std::size_t>(nt.size(), 8) || !nt.starts_with(first)) continue;
    const float size = lines[i].font_size;
    std::size_t pos = first.size();
    for (std::size_t k = i + 1; pos < nt.size() && k < lines.size(); ++k) {
      const std::string next = normalize_for_match(lines[k].text);
      if (next.empty()) continue;
      const std::string_view rest = std::string_view(nt).substr(pos);
      if (!rest.starts_with(next) && !next.starts_with(rest)) break;
      if (size > 0.0f && lines[k].font_size > 0.0f && lines[k].font_size < size - kSameSize)
        return std::string(prefix_of_normalized(title, pos));
      pos += std::min(next.size(), rest.size());
    }
    break;
  }
  return std::string(title);
}

}  // namespace papyrel::metadata

/*
 * Cuts a page's text into chunks that carry byte offsets into the document. chunk_page_text leads:
 * effective_chunking settles the sizes, chunk_by_sections cuts at numbered headings and passes the
 * sections to chunk_paragraphs, which packs paragraphs and hands an oversized one to
 * split_large_paragraph. Too many chunks make it try again with coarser cuts. join_short_chunks
 * runs last and slices the page by the chunks' offsets, so a base offset passed down wrongly would
 * give it the wrong text.
 */
#include "chunking/chunker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::chunking {

namespace {

constexpr std::size_t kMaxHeadingCandidates = 256;
constexpr std::size_t kMaxHeadingLineBytes = 72;
constexpr std::size_t kMaxHeadingWords = 10;
constexpr std::size_t kBreakLookBack = 100;
constexpr std::size_t kMaxWindows = 100000;

const utils::Regex* heading_line_regex() {
  // A first, loose pass over the page; is_section_heading decides. With (?m) the anchors hold at
  // line ends. "3 Results" and "2.1. Methods" match, while "2020 Annual" (more than two digits)
  // and "1.2.3 Scope" (three levels) don't. A pattern that fails to compile yields null, which
  // find_sections takes as no sections.
  static const auto regex = utils::Regex::compile(R"((?m)^[ \t]*\d{1,2}(?:\.\d{1,2})?\.?[ \t]+[A-Z][^\n]*$)");
  return regex ? &*regex : nullptr;
}

const utils::Regex* heading_parts_regex() {
  static const auto regex =
      utils::Regex::compile(R"(^(?P<num>\d{1,2})(?:\.(?P<sub>\d{1,2}))?\.?[ \t]+(?P<title>.+)$)");
  return regex ? &*regex : nullptr;
}

const utils::Regex* year_regex() {
  static const auto regex = utils::Regex::compile(R"(\b(19|20)\d{2}\b)");
  return regex ? &*regex : nullptr;
}

const utils::Regex* initials_regex() {
  static const auto regex = utils::Regex::compile(R"(\b[A-Z]\.\s*[A-Z])");
  return regex ? &*regex : nullptr;
}

bool is_char_start(std::string_view text, std::size_t pos) {
  // UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a start, so
  // that a cut there is left where it is.
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The start of the character that holds byte `pos` (pos itself when it starts one, or the end).
std::size_t char_floor(std::string_view text, std::size_t pos) {
  while (pos > 0 && !is_char_start(text, pos)) --pos;
  return pos;
}

// The start of the character after the one at `pos`.
std::size_t next_char(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  // The loop after this step passes over leftover continuation bytes, so the result is a character
  // start in malformed text too.
  utils::next_code_point(text, next);
  while (next < text.size() && !is_char_start(text, next)) ++next;
  return next;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_break_char(char32_t c) { return is_ascii_punctuation(c) || utils::is_unicode_whitespace(c); }

// Byte range of `text` without its surrounding Unicode white space.
std::pair<std::size_t, std::size_t> trimmed_range(std::string_view text) {
  // Text of white space alone ends with begin == end, which chunk_paragraphs uses to skip a blank
  // piece.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Going backwards, the last character is found by its first byte and then decoded whole, so a
    // multi-byte space such as U+3000 is dropped in one piece.
    std::size_t start = char_floor(text, end - 1);
    std::size_t pos = start;
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, pos))) break;
    end = start;
  }
  return {begin, end};
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    bool space = utils::is_unicode_whitespace(utils::next_code_point(text, pos));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool starts_with_capital(std::string_view text) {
  std::size_t pos = 0;
  char32_t c = utils::next_code_point(text, pos);
  if (c >= 'A' && c <= 'Z') return true;
  // Covers capitals such as "É" or "Ω". Scripts without letter case, such as Chinese, have no
  // uppercase property, so titles starting in them are refused.
  return c > 0x7F && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

// One section of the page: its text and where it starts in the page text.
struct Section {
  // `start` counts from the page, not from the document, and `text` is a view that must not
  // outlive the page text.
  std::size_t start;
  std::string_view text;
};

// The sections of a page cut at accepted heading lines; empty when the page stays one section.
std::vector<Section> find_sections(std::string_view text) {
  const utils::Regex* line_regex = heading_line_regex();
  if (line_regex == nullptr) return {};
  std::vector<Section> sections;
  std::size_t last = 0;
  std::size_t candidates = 0;
  std::size_t search_from = 0;
  while (search_from <= text.size()) {
    auto match = line_regex->find(text, search_from);
    if (!match) break;
    // The 257th candidate gives up on headings altogether: the empty result makes
    // chunk_by_sections treat the page as one section.
    if (candidates == kMaxHeadingCandidates) return {};
    ++candidates;
    // Moves on by at least one byte, so the loop would end even with an empty match.
    search_from = std::max(match->end, match->start + 1);
    std::string_view line = text.substr(match->start, match->end - match->start);
    if (!is_section_heading(utils::trim(line))) continue;
    // A heading closes the section begun at `last` and opens its own, so the heading line stays
    // with the text below it. "Intro\n1 Methods\nabc" gives "Intro\n" at 0 and "1 Methods\nabc" at
    // 6. Blank text ahead of a heading is dropped.
    std::size_t h = match->start;
    if (h > last) {
      std::string_view before = text.substr(last, h - last);
      if (!utils::is_blank(before)) sections.push_back({last, before});
    }
    last = h;
  }
  std::string_view rest = text.substr(last);
  if (!utils::is_blank(rest)) sections.push_back({last, rest});
  return sections;
}

}  // namespace

bool chunking_verbose_enabled() {
  const char* value = std::getenv("PAPYREL_VERBOSE_CHUNKING");
  if (value == nullptr) return false;
  std::string_view v(value);
  return v == "1" || v == "true" || v == "TRUE";
}

void chunking_verbose_log(bool enabled, std::chrono::steady_clock::time_point started_at, std::string_view message) {
  // Messages that hold "ERROR" are printed even with the switch off, which is how hitting the
  // window limit becomes visible.
  if (!enabled && message.find("ERROR") == std::string_view::npos) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
  std::string line = fmt::format("\n=== [{}ms] [CHUNKING-SPLIT-PARA] {} ===\n", ms, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

EffectiveChunking effective_chunking(const std::optional<ChunkingOptions>& options) {
  EffectiveChunking eff;
  if (!options) return eff;
  eff.max_chunk_size = std::max(options->max_chunk_size.value_or(kDefaultMaxChunkSize), kMinChunkSize);
  // Must follow the line above, as the cap is a third of the size already raised to its minimum. A
  // final size of 900 with a requested overlap of 500 gives 900 / 3 = 300. So windows advance by
  // at least two thirds of their size.
  eff.chunk_overlap = std::min(options->chunk_overlap.value_or(kDefaultChunkOverlap), eff.max_chunk_size / 3);
  eff.preserve_sections = options->preserve_sections.value_or(true);
  return eff;
}

// One chunk per 150 bytes, but at least 12: 1500 bytes give 10, raised to 12, and 6000 bytes give
// 40.
std::size_t chunk_count_limit(std::size_t text_bytes) { return std::max<std::size_t>(12, text_bytes / 150); }

// The content is trimmed but the offsets are taken as given, so end_index - start_index can be
// larger than the content's size.
Chunk make_chunk(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                 std::uint32_t chunk_index, std::uint64_t start_index, std::uint64_t end_index) {
  Chunk chunk;
  chunk.id = fmt::format("chunk-{}-{}-{}", document_id, page_number, chunk_index);
  chunk.content = utils::trim(text);
  chunk.page_number = page_number;
  chunk.chunk_index = chunk_index;
  chunk.start_index = start_index;
  chunk.end_index = end_index;
  return chunk;
}

// Expects a trimmed line, since the pattern must match from the number to the end. The length
// limit counts bytes, so accented or non-Latin titles reach it with fewer characters. After the
// number and the capital, each further test looks for a sign of a citation or of running text, and
// a single hit refuses the line.
bool is_section_heading(std::string_view line) {
  if (line.empty() || line.size() > kMaxHeadingLineBytes) return false;
  const utils::Regex* parts = heading_parts_regex();
  if (parts == nullptr) return false;
  auto match = parts->find(line);
  if (!match || match->start != 0 || match->end != line.size()) return false;
  // Group 3 is the title, after `num` (1) and `sub` (2); a new group ahead of it in the pattern
  // would shift this number.
  if (match->groups.size() <= 3 || !match->groups[3]) return false;
  std::string title = utils::trim(match->group(line, 3));
  if (title.empty() || !starts_with_capital(title)) return false;
  std::string lower = utils::to_lower(title);
  for (std::string_view banned : {"et al", "doi", "http://", "https://", "www.", "pp.", "vol."}) {
    if (lower.find(banned) != std::string::npos) return false;
  }
  // Refuses titles such as "Survey 2019", and the next line those with initials, such as "Smith J.
  // K.". A pattern that failed to compile skips its test, which loosens the filter and doesn't
  // reject the line.
  if (const utils::Regex* year = year_regex(); year != nullptr && year->is_match(title)) return false;
  if (const utils::Regex* initials = initials_regex(); initials != nullptr && initials->is_match(title)) return false;
  if (std::count(title.begin(), title.end(), ',') > 1) return false;
  return count_words(title) <= kMaxHeadingWords;
}

// Slides a window over the text: starts lie max_chunk_size - chunk_overlap bytes apart, and an end
// inside the text is pulled back to a nearby break. With 1000 and 200, a 2000-byte ASCII text
// gives windows from 0, 800 and 1600, ending near 1000, near 1800 and at 2000.
std::vector<Chunk> split_large_paragraph(std::string_view text, std::uint32_t page_number,
                                         std::string_view document_id, std::uint32_t first_index,
                                         std::uint64_t base_offset, std::uint64_t max_chunk_size,
                                         std::uint64_t chunk_overlap) {
  const bool verbose = chunking_verbose_enabled();
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = text.size();
  chunking_verbose_log(verbose, started,
                       fmt::format("Splitting paragraph of {} chars into chunks of max {} chars", n, max_chunk_size));
  const std::size_t max_size = static_cast<std::size_t>(std::min<std::uint64_t>(max_chunk_size, SIZE_MAX / 2));
  // An overlap as large as the window would leave no advance, so the step is then 1. The caps at
  // SIZE_MAX / 2 keep `start + step` and `start + max_size` from wrapping.
  const std::size_t step =
      max_chunk_size > chunk_overlap ? static_cast<std::size_t>(std::min<std::uint64_t>(max_chunk_size - chunk_overlap, SIZE_MAX / 2)) : 1;

  std::vector<Chunk> chunks;
  std::uint32_t index = first_index;
  std::size_t start = 0;
  std::size_t windows = 0;
  while (start < n) {
    ++windows;
    if (windows > kMaxWindows) {
      chunking_verbose_log(verbose, started,
                           fmt::format("ERROR: Exceeded max iterations ({}) in split_large_paragraph", kMaxWindows));
      break;
    }
    if (windows % 1000 == 0) {
      chunking_verbose_log(verbose, started,
                           fmt::format("Iteration {}: start={}, paragraph_len={}", windows, start, n));
    }

    // Where the next window begins: one step on, on a character boundary.
    std::size_t next = char_floor(text, std::min(start + step, n));
    // A step shorter than the character at `start` is rounded back to `start`; taking that whole
    // character keeps the loop moving.
    if (next <= start) next = next_char(text, start);

    std::size_t end = std::min(start + max_size, n);
    bool found_break = false;
    // A window that reaches the end of the text keeps everything up to it: cutting at its last
    // break would leave the final word in no chunk. And the cut never falls before the next
    // window's start, so no bytes fall between two windows when the overlap is small.
    if (end < n) {
      // Looks back 100 bytes at most. With start 0, size 1000 and overlap 50, `next` is 950, so
      // `low` is max(900, 0, 950) = 950.
      std::size_t low = std::max({end >= kBreakLookBack ? end - kBreakLookBack : std::size_t{0}, start, next});
      // The test comes before the decrement, so the body sees end - 1 down to `low`, and a `low`
      // of 0 is handled although `pos` is unsigned.
      for (std::size_t pos = end; pos-- > low;) {
        if (!is_char_start(text, pos)) continue;
        std::size_t cursor = pos;
        if (is_break_char(utils::next_code_point(text, cursor))) {
          // The cut falls before the break character, so a full stop goes to the next window,
          // which starts at or before it.
          end = pos;
          found_break = true;
          break;
        }
      }
    }
    if (!found_break) end = char_floor(text, end);
    // A window too small for its first character still takes that character.
    if (end <= start) end = next_char(text, start);

    chunks.push_back(make_chunk(text.substr(start, end - start), page_number, document_id, index++,
                                base_offset + start, base_offset + end));
    if (next >= n) break;
    start = next;
  }
  chunking_verbose_log(verbose, started,
                       fmt::format("Split paragraph into {} chunks in {} iterations", chunks.size(), windows));
  return chunks;
}

std::vector<Chunk> chunk_paragraphs(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                    std::uint32_t first_index, std::uint64_t base_offset,
                                    std::uint64_t max_chunk_size, std::uint64_t chunk_overlap) {
  const std::size_t n = text.size();
  // Text within the limit becomes a single chunk without a look at its paragraphs. This holds for
  // blank text too, which gives one chunk with empty content.
  if (n <= max_chunk_size) {
    return {make_chunk(text, page_number, document_id, first_index, base_offset, base_offset + n)};
  }

  std::vector<Chunk> chunks;
  std::uint32_t index = first_index;
  // The paragraphs packed so far: their length when joined by "\n\n" (what the size limit counts)
  // and the span of the section they cover, which the chunk keeps as its text and offsets.
  std::size_t pending = 0;
  std::size_t pending_start = 0;
  std::size_t pending_end = 0;
  // `pending` == 0 also means that nothing is packed. This works because blank pieces are skipped,
  // so a packed paragraph has at least one byte.
  auto emit_pending = [&] {
    chunks.push_back(make_chunk(text.substr(pending_start, pending_end - pending_start), page_number, document_id,
                                index++, base_offset + pending_start, base_offset + pending_end));
    pending = 0;
  };

  // Paragraphs are the pieces between "\n\n" breaks, trimmed; each keeps its own position, so a
  // paragraph that repeats an earlier one is located where it really is.
  std::size_t piece_start = 0;
  while (piece_start <= n) {
    std::size_t brk = text.find("\n\n", piece_start);
    std::size_t piece_end = brk == std::string_view::npos ? n : brk;
    std::string_view piece = text.substr(piece_start, piece_end - piece_start);
    auto [begin, end] = trimmed_range(piece);
    if (begin < end) {
      std::string_view paragraph = piece.substr(begin, end - begin);
      std::size_t position = piece_start + begin;
      // The 2 stands for the "\n\n" between paragraphs. With a limit of 1000, paragraphs of 600
      // and 398 bytes are packed together (600 + 2 + 398 = 1000), but 600 and 399 are not. The
      // chunk's real span can be longer, as it keeps extra blank space between them.
      if (pending != 0 && pending + 2 + paragraph.size() <= max_chunk_size) {
        pending += 2 + paragraph.size();
        pending_end = position + paragraph.size();
      } else {
        // What is packed must go out before the new paragraph is handled: that keeps chunks in
        // text order and makes `index` right when it is passed to split_large_paragraph.
        if (pending != 0) emit_pending();
        if (paragraph.size() > max_chunk_size) {
          auto windows = split_large_paragraph(paragraph, page_number, document_id, index, base_offset + position,
                                               max_chunk_size, chunk_overlap);
          index += static_cast<std::uint32_t>(windows.size());
          for (auto& c : windows) chunks.push_back(std::move(c));
        } else {
          pending = paragraph.size();
          pending_start = position;
          pending_end = position + paragraph.size();
        }
      }
    }
    if (brk == std::string_view::npos) break;
    piece_start = brk + 2;
  }
  if (pending != 0) emit_pending();
  return chunks;
}

std::vector<Chunk> chunk_by_sections(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                     std::uint64_t base_offset, std::uint64_t max_chunk_size,
                                     std::uint64_t chunk_overlap, bool preserve_sections) {
  std::vector<Section> sections;
  if (preserve_sections) sections = find_sections(text);
  if (sections.empty()) sections.push_back({0, text});
  // A section yields at least one chunk, so with this many sections the count could not stay
  // within the limit. The section cut is dropped at once.
  if (sections.size() > chunk_count_limit(text.size())) {
    return chunk_paragraphs(text, page_number, document_id, 0, base_offset, max_chunk_size, chunk_overlap);
  }
  std::vector<Chunk> chunks;
  for (const Section& section : sections) {
    // The number of chunks so far continues the numbering across sections, and adding
    // section.start turns positions in the section into document offsets.
    auto part = chunk_paragraphs(section.text, page_number, document_id, static_cast<std::uint32_t>(chunks.size()),
                                 base_offset + section.start, max_chunk_size, chunk_overlap);
    for (auto& c : part) chunks.push_back(std::move(c));
  }
  return chunks;
}

// Counts characters, not bytes, so a chunk in a multi-byte script doesn't pass as longer than it
// reads.
std::size_t count_visible_chars(std::string_view text) {
  std::size_t visible = 0;
  for (std::size_t pos = 0; pos < text.size();)
    if (!utils::is_unicode_whitespace(utils::next_code_point(text, pos))) ++visible;
  return visible;
}

// Carries a chunk with too few visible characters forward into the next one; a short one at the
// end goes back into the last chunk kept. Short, short, long thus becomes one chunk. The chunks
// must be in text order and `text` must start at `base_offset`. A joined chunk may exceed the size
// limit, since nothing splits it again.
std::vector<Chunk> join_short_chunks(std::vector<Chunk> chunks, std::string_view text, std::uint32_t page_number,
                                     std::string_view document_id, std::uint64_t base_offset) {
  if (chunks.size() < 2) return chunks;
  // Both chunks' spans and everything between them, as one chunk of the page.
  auto join = [&](const Chunk& a, const Chunk& b) {
    // Windows can overlap, so the spans are merged and not the contents: 0 to 1000 with 800 to
    // 1800 gives 0 to 1800, the shared part once.
    const std::uint64_t start = std::min(a.start_index, b.start_index);
    const std::uint64_t end = std::max(a.end_index, b.end_index);
    return make_chunk(text.substr(static_cast<std::size_t>(start - base_offset), static_cast<std::size_t>(end - start)),
                      page_number, document_id, 0, start, end);
  };
  std::vector<Chunk> out;
  std::optional<Chunk> carried;
  for (auto& chunk : chunks) {
    Chunk current = carried ? join(*carried, chunk) : std::move(chunk);
    carried.reset();
    if (count_visible_chars(current.content) < kMinChunkVisibleChars) {
      carried = std::move(current);
      continue;
    }
    out.push_back(std::move(current));
  }
  if (carried) {
    // With nothing kept, all chunks were short and are now joined in `carried`; it is kept despite
    // its size, so the page doesn't lose its text.
    if (out.empty())
      out.push_back(std::move(*carried));
    else
      out.back() = join(out.back(), *carried);
  }
  // Joining leaves gaps and placeholder zeros in the numbering. The id contains the index, so both
  // are rewritten together.
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k].chunk_index = static_cast<std::uint32_t>(k);
    out[k].id = fmt::format("chunk-{}-{}-{}", document_id, page_number, k);
  }
  return out;
}

std::vector<Chunk> chunk_page_text(std::string_view text, std::uint32_t page_number, std::string_view document_id,
                                   std::uint64_t base_offset, const std::optional<ChunkingOptions>& options) {
  const EffectiveChunking eff = effective_chunking(options);
  const std::size_t limit = chunk_count_limit(text.size());
  auto chunks = chunk_by_sections(text, page_number, document_id, base_offset, eff.max_chunk_size,
                                  eff.chunk_overlap, eff.preserve_sections);
  // For 6000 bytes the limit is 40: with 41 chunks the page is cut again without headings, and if
  // that still gives more than 40, plain windows over the whole page replace the paragraphs. The
  // count of those windows is not checked again.
  if (eff.preserve_sections && chunks.size() > limit) {
    chunks = chunk_by_sections(text, page_number, document_id, base_offset, eff.max_chunk_size, eff.chunk_overlap,
                               false);
  }
  if (chunks.size() > limit) {
    chunks = split_large_paragraph(text, page_number, document_id, 0, base_offset, eff.max_chunk_size,
                                   eff.chunk_overlap);
  }
  return join_short_chunks(std::move(chunks), text, page_number, document_id, base_offset);
}

}  // namespace papyrel::chunking

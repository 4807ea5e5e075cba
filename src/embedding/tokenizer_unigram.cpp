/*
 * Turns text into Unigram tokens in steps joined by lists of NormChar, so each character keeps the
 * input bytes it stands for through every rewrite. PrecompiledCharsmap::normalize fills such a
 * list from a slice of text, whitespace_split cuts a list into words, metaspace_split marks and
 * cuts one word, and UnigramModel::tokenize appends the ids and offsets of its best-scoring pieces
 * to an Encoding. metaspace_decode goes the other way, from token strings to text. The vocabulary
 * is passed in by the caller.
 */
#include "embedding/tokenizer_unigram.h"

#include <algorithm>

#include "utils/encoding.h"
#include "utils/text.h"
#include "utils/text_breaks.h"

namespace papyrel::embedding::detail {

namespace {

// Double-array trie units (the darts-clone layout that the character map uses).
bool unit_has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1u) == 1u; }
std::uint32_t unit_value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
std::uint32_t unit_label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFFu); }
// Bit 9 selects a coarser step: 512 >> 6 is 8, so the stored offset is shifted left by 8 bits;
// without the bit the shift is 0. A field of 3 thus gives 768 or 3.
std::size_t unit_offset(std::uint32_t unit) { return static_cast<std::size_t>((unit >> 10) << ((unit & (1u << 9)) >> 6)); }

// The transformation list entry: an output character and how it relates to the input: 0 replaces
// the next input character, 1 is inserted, -n replaces the next one and removes n more.
struct Change {
  char32_t c;
  int change;
};

// The character counts decide the alignment. One character turned into two gives changes 0 and 1;
// two turned into one give a single -1, which later consumes both. An empty replacement adds no
// entry, so its removal is charged to the entry before it, if there is one.
void push_replacement(std::vector<Change>& changes, std::string_view old_part, std::string_view new_part) {
  const auto old_count = static_cast<long>(utils::count_code_points(old_part));
  long new_count = 0;
  for (std::size_t pos = 0; pos < new_part.size(); ++new_count) changes.push_back({utils::next_code_point(new_part, pos), 0});
  const long diff = new_count - old_count;
  if (diff > 0) {
    for (long i = 0; i < diff; ++i) changes[changes.size() - 1 - static_cast<std::size_t>(i)].change = 1;
  } else if (diff < 0 && !changes.empty()) {
    changes.back().change += static_cast<int>(diff);
  }
}

}  // namespace

Result<PrecompiledCharsmap> PrecompiledCharsmap::from_base64(std::string_view base64) {
  PrecompiledCharsmap map;
  if (base64.empty()) return map;
  auto bytes = utils::base64_decode(base64);
  if (!bytes) return Errf("Precompiled: invalid charsmap: {}", bytes.error());
  if (bytes->size() < 4) return Err("Precompiled: invalid charsmap: too short");
  std::uint32_t trie_bytes = 0;
  // Reading from byte 3 down to byte 0 builds the little-endian value on any host: 08 00 00 00
  // gives 8, that is two units.
  for (int i = 3; i >= 0; --i) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>((*bytes)[static_cast<std::size_t>(i)]);
  if (trie_bytes % 4 != 0 || trie_bytes == 0 || 4 + static_cast<std::size_t>(trie_bytes) > bytes->size())
    return Err("Precompiled: invalid charsmap: bad trie size");
  map.trie_.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < map.trie_.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + 4 + 4 * i);
    map.trie_[i] = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                   (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  map.replacements_ = bytes->substr(4 + trie_bytes);
  return map;
}

// The returned view points into replacements_, so it is valid only while this map lives unchanged.
std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  if (trie_.empty()) return std::nullopt;
  std::size_t node = unit_offset(trie_[0]);
  for (unsigned char c : chunk) {
    if (c == 0) break;
    // A child sits at the node's base XOR the byte, and its label must equal the byte, since a
    // slot may belong to another node. After a match the unit's own offset leads to the next base.
    node ^= c;
    if (node >= trie_.size()) return std::nullopt;
    const std::uint32_t unit = trie_[node];
    if (unit_label(unit) != c) return std::nullopt;
    node ^= unit_offset(unit);
    if (node >= trie_.size()) return std::nullopt;
    // The slot at the base just reached holds the start of the replacement. Returning at the first
    // leaf makes the shortest key win: with keys "a" and "ab", the chunk "ab" gives the entry of
    // "a".
    if (unit_has_leaf(unit)) {
      const std::size_t start = unit_value(trie_[node]);
      if (start >= replacements_.size()) return std::nullopt;
      std::size_t stop = replacements_.find('\0', start);
      if (stop == std::string::npos) stop = replacements_.size();
      return std::string_view(replacements_).substr(start, stop - start);
    }
  }
  return std::nullopt;
}

void PrecompiledCharsmap::normalize(std::string_view text, std::size_t begin, std::size_t end,
                                    std::vector<NormChar>& out) const {
  out.clear();
  std::vector<NormChar> input;  // the input characters with their own ranges
  for (std::size_t pos = begin; pos < end;) {
    const auto b = static_cast<std::uint32_t>(pos);
    char32_t c = utils::next_code_point(text, pos);
    input.push_back({c, b, static_cast<std::uint32_t>(pos)});
  }
  if (trie_.empty() || input.empty()) {
    out = std::move(input);
    return;
  }

  std::vector<Change> changes;
  changes.reserve(input.size());
  bool modified = false;
  const std::string_view slice = text.substr(begin, end - begin);
  const std::vector<std::size_t> bounds = utils::grapheme_boundaries(slice);
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    const std::string_view grapheme = slice.substr(bounds[g], bounds[g + 1] - bounds[g]);
    if (grapheme.size() < 6) {
      // A key may cover just the start of the grapheme; the replacement still stands for all of
      // it, so the full grapheme is passed on as the old part.
      if (auto replacement = transform(grapheme)) {
        modified = true;
        push_replacement(changes, grapheme, *replacement);
        continue;
      }
    }
    for (std::size_t pos = 0; pos < grapheme.size();) {
      const std::size_t start = pos;
      const char32_t c = utils::next_code_point(grapheme, pos);
      const std::string_view part = grapheme.substr(start, pos - start);
      if (auto replacement = transform(part)) {
        modified = true;
        push_replacement(changes, part, *replacement);
      } else {
        changes.push_back({c, 0});
      }
    }
  }
  if (!modified) {
    out = std::move(input);
    return;
  }

  // Alignment: walk the input with a cursor; a replacing character takes the range of the input
  // character under the cursor and consumes it (and any it removes), an inserted one takes the
  // range of the character before the cursor.
  std::size_t cursor = 0;
  const auto start_of_text = static_cast<std::uint32_t>(begin);
  // A three-byte ligature at (0, 3) turned into "fi": f takes (0, 3) and moves the cursor to 1,
  // then the inserted i looks back and takes (0, 3) too. An e at (0, 1) and an accent at (1, 3)
  // turned into one character: it takes (0, 1) and the cursor moves to 2.
  for (const Change& ch : changes) {
    NormChar n{ch.c, start_of_text, start_of_text};
    if (ch.change > 0) {
      if (cursor > 0) {
        n.begin = input[cursor - 1].begin;
        n.end = input[cursor - 1].end;
      }
    } else {
      if (cursor < input.size()) {
        n.begin = input[cursor].begin;
        n.end = input[cursor].end;
      } else {
        n.begin = n.end = static_cast<std::uint32_t>(end);
      }
      cursor = std::min(input.size(), cursor + 1 + static_cast<std::size_t>(-ch.change));
    }
    out.push_back(n);
  }
}

std::vector<std::vector<NormChar>> whitespace_split(const std::vector<NormChar>& chars) {
  std::vector<std::vector<NormChar>> words;
  std::vector<NormChar> current;
  for (const NormChar& n : chars) {
    if (utils::is_unicode_whitespace(n.c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(n);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<std::vector<NormChar>> metaspace_split(std::vector<NormChar> word, const MetaspaceSettings& settings) {
  std::vector<std::vector<NormChar>> words;
  if (word.empty()) return words;
  for (NormChar& n : word)
    if (n.c == U' ') n.c = settings.replacement;
  // Spaces are converted first, so a word that began with a space already counts as prefixed and
  // gets no second mark.
  if (settings.prepend && word.front().c != settings.replacement) {
    word.insert(word.begin(), NormChar{settings.replacement, word.front().begin, word.front().end});
  }
  if (!settings.split) {
    words.push_back(std::move(word));
    return words;
  }
  for (const NormChar& n : word) {
    // The empty check opens a word for a first character that is not the mark. With '▁' as the
    // mark, "▁a▁▁b" gives "▁a", "▁" and "▁b".
    if (n.c == settings.replacement || words.empty()) words.emplace_back();
    words.back().push_back(n);
  }
  return words;
}

std::string metaspace_decode(const std::vector<std::string>& tokens, const MetaspaceSettings& settings) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    for (std::size_t pos = 0; pos < token.size();) {
      const char32_t c = utils::next_code_point(token, pos);
      if (c == settings.replacement) {
        // Every mark in the first token is dropped, not just a leading one; "▁Hello" and "▁world"
        // give "Hello world".
        if (i == 0 && settings.prepend) continue;
        out.push_back(' ');
      } else {
        utils::append_utf8(out, c);
      }
    }
  }
  return out;
}

// The ids in `vocab` index `scores` directly, so each must be below scores.size().
Status UnigramModel::tokenize(const Vocab& vocab, const std::vector<NormChar>& word, Encoding& enc) const {
  if (word.empty()) return {};
  std::string text;
  std::vector<std::uint32_t> char_at;  // byte -> character index; one extra entry for the end
  for (std::size_t i = 0; i < word.size(); ++i) {
    const std::size_t before = text.size();
    utils::append_utf8(text, word[i].c);
    char_at.insert(char_at.end(), text.size() - before, static_cast<std::uint32_t>(i));
  }
  char_at.push_back(static_cast<std::uint32_t>(word.size()));

  // Best path ending at each byte position. Candidates are visited by start position, then by
  // length, and only a strictly better score replaces a node, so ties keep the earlier candidate.
  struct Node {
    std::uint32_t id = 0;
    double score = 0.0;
    std::size_t start = 0;
    bool reached = false;
  };
  const std::size_t size = text.size();
  // Ranks an unknown character below any single piece, provided min_score is no higher than the
  // lowest score.
  const double unk_score = min_score - 10.0;
  std::vector<Node> best(size + 1);
  // Each start is reached before it is visited, because the step before it added either a
  // one-character piece or an unknown edge to it. With scores a -1, b -1 and ab -1.5, position 2
  // first gets -1.5 from start 0, and the later a+b path at -2 does not replace it.
  for (std::size_t start = 0; start < size;) {
    const double base = best[start].score;
    std::size_t next = start;
    utils::next_code_point(text, next);
    const std::size_t char_len = next - start;
    bool single_char_piece = false;
    const std::size_t limit = std::min(size, start + max_piece_bytes);
    for (std::size_t stop = next; stop <= limit;) {
      auto it = vocab.find(std::string_view(text).substr(start, stop - start));
      if (it != vocab.end()) {
        const double candidate = base + scores[it->second];
        Node& target = best[stop];
        if (!target.reached || candidate > target.score) target = {it->second, candidate, start, true};
        if (stop - start == char_len) single_char_piece = true;
      }
      if (stop == size) break;
      utils::next_code_point(text, stop);
    }
    // The unknown edge is offered only where the character has no piece of its own, even if longer
    // pieces start here. Without an unknown id this fails before anything is added to enc.
    if (!single_char_piece) {
      if (!unk_id) return Err("Unigram error: Encountered an unknown token but `unk_id` is missing");
      const double candidate = base + unk_score;
      Node& target = best[next];
      if (!target.reached || candidate > target.score) target = {*unk_id, candidate, start, true};
    }
    start = next;
  }

  // Back from the end; adjacent unknown pieces become one token.
  struct TokenSpan {
    std::size_t start;
    std::size_t end;
  };
  std::vector<TokenSpan> pieces;
  std::optional<TokenSpan> unknown_run;
  // Walking backwards, an unknown run grows by moving its start and is pushed once a known piece
  // ends it; the reversal below restores text order.
  for (std::size_t end = size; end > 0;) {
    const Node& node = best[end];
    if (unk_id && node.id == *unk_id) {
      if (unknown_run)
        unknown_run->start = node.start;
      else
        unknown_run = TokenSpan{node.start, end};
    } else {
      if (unknown_run) pieces.push_back(*unknown_run);
      unknown_run.reset();
      pieces.push_back({node.start, end});
    }
    end = node.start;
  }
  if (unknown_run) pieces.push_back(*unknown_run);
  std::reverse(pieces.begin(), pieces.end());

  for (const TokenSpan& p : pieces) {
    // The id is looked up again by text, because a fused run has no node of its own; a run that is
    // not a piece takes unk_id.
    auto it = vocab.find(std::string_view(text).substr(p.start, p.end - p.start));
    if (it != vocab.end()) {
      enc.ids.push_back(it->second);
    } else if (unk_id) {
      enc.ids.push_back(*unk_id);
    } else {
      return Err("Unigram error: Encountered an unknown token but `unk_id` is missing");
    }
    const std::size_t first = char_at[p.start];
    // One past the last character; a piece that ends the text reads the extra entry of char_at
    // here.
    const std::size_t last = char_at[p.end];
    std::uint32_t lo = word[first].begin;
    std::uint32_t hi = word[first].end;
    // The token covers the union of its characters' ranges, which can coincide: an added mark and
    // the "a" after it, both at (0, 1), give (0, 1).
    for (std::size_t i = first + 1; i < last; ++i) {
      lo = std::min(lo, word[i].begin);
      hi = std::max(hi, word[i].end);
    }
    enc.offsets.emplace_back(lo, hi);
  }
  return {};
}

}  // namespace papyrel::embedding::detail

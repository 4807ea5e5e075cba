/*
 * Looks for an abstract in four stages, and the first stage with an acceptable candidate decides
 * the result. The heading stage reads lines from a prefix of the whole text, the others read the
 * block that front_matter_text selects. Candidates go through finish_abstract, which first cuts
 * the tail at a keywords or introduction marker and then strips what stands in front. Length
 * limits come in pairs, words or CJK ideographs, and meeting either one is enough.
 */
#include "metadata/abstract_extract.h"

#include <algorithm>
#include <vector>

#include "metadata/heuristics.h"
#include "metadata/text_terms.h"
#include "metadata/title.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::metadata {

using utils::is_ascii_digit;

namespace {

using utils::next_code_point;

utils::Regex compile(const char* pattern) { return utils::Regex::compile(pattern).value(); }

struct Patterns {
  utils::Regex heading_line = compile(R"((?i)^\s*(?:abstract\b|摘\s*要)\s*[:：\-\x{2013}\x{2014}]?\s*$)");
  // inline_heading may match in the middle of a line and demands punctuation after the word;
  // leading_word does without the punctuation but must start the line.
  utils::Regex inline_heading = compile(R"((?i)(?:\babstract\b|摘\s*要)\s*[:：.\-\x{2013}\x{2014}]\s*)");
  utils::Regex leading_word = compile(R"((?i)^\s*abstract\s+)");
  utils::Regex spaced_heading = compile(R"((?i)(?:^|\s)a\s+b\s+s\s+t\s+r\s+a\s+c\s+t\s*$)");
  utils::Regex author_tail = compile(R"(\b(?:and|&)\s+[A-Z][A-Za-z-]+\s+[A-Z][A-Za-z-]+\*?\s+)");
  utils::Regex heading_prefix = compile(R"((?i)^\s*(?:abstract|摘\s*要)\s*[:：.\-–—]?\s+)");
  utils::Regex study_opener_long =
      compile(R"((?i)\b(?:this paper|this study|we (?:present|propose|study|investigate)|the present study)\b)");
  utils::Regex study_opener_short = compile(R"((?i)\b(?:this paper|this study|we (?:propose|present|study|investigate))\b)");
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::size_t count_cjk(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size())
    if (is_cjk_ideograph_with_ext_b(next_code_point(text, i))) ++n;
  return n;
}

// A line with cased letters all in upper case, shorter than 80 bytes (a section title in capitals).
bool is_short_capitals_line(std::string_view t) { return t.size() < 80 && is_all_capitals(t); }

// Block collection below an abstract heading; returns the trimmed buffer (possibly empty).
std::string collect_block(const std::vector<std::string_view>& h, std::size_t from) {
  std::string buffer;
  std::size_t blanks = 0;
  for (std::size_t k = from; k < h.size(); ++k) {
    std::string_view t = trim_view(h[k]);
    if (t.empty()) {
      if (buffer.empty()) continue;
      ++blanks;
      // Blank lines are counted in a row, as a line of text resets the count. One blank does not
      // end the block, two to four end it once 30 words or 60 ideographs are collected, and the
      // fifth ends it regardless.
      if (blanks >= 2 && (blanks > 4 || has_enough_words(buffer, 30, 60))) break;
      buffer.push_back('\n');
      continue;
    }
    if ((is_ascii_digit(static_cast<unsigned char>(t[0])) && contains(t, ".")) || is_section_heading_line(t) ||
        contains(t, "背景") || contains(t, "引言") || is_short_capitals_line(t))
      break;
    buffer.append(t);
    const bool full = buffer.size() > 3999;
    buffer.push_back(' ');
    blanks = 0;
    if (full) break;
  }
  return std::string(trim_view(buffer));
}

}  // namespace

bool has_enough_words(std::string_view text, std::size_t min_words, std::size_t min_cjk) {
  // Chinese text has no spaces between words and would fail the word count, so ideographs are
  // counted as an alternative.
  if (count_words(text) >= min_words) return true;
  return count_cjk(text) >= min_cjk;
}

std::string find_abstract_end(std::string_view text) {
  std::string upper = ascii_upper(text);
  std::size_t end = text.size();
  for (std::string_view marker :
       {" KEYWORDS:", " KEYWORD:", "关键词：", "关键词:", " 1. INTRODUCTION", " 1 INTRODUCTION", "1. 引言", "一、引言"}) {
    auto at = upper.find(marker);
    // Offsets found in the upper-cased copy are applied to the original text, so ascii_upper must
    // not change the byte length. The earliest marker wins, whatever its place in the list.
    if (at != std::string::npos) end = std::min(end, at);
  }
  return std::string(trim_view(text.substr(0, end)));
}

bool is_publisher_notice_line(std::string_view line) {
  std::string upper = ascii_upper(line);
  return contains_any(upper, {"WE ARE PROVIDING AN UNEDITED", "TRANSPARENT PEER REVIEW", "CREATIVE COMMONS ATTRIBUTION",
                              "ALL LEGAL DISCLAIMERS APPLY", "BEFORE FINAL PUBLICATION"});
}

std::string finish_abstract(std::string_view candidate, std::string_view document_text) {
  const auto& re = patterns();
  std::string s = clean_hyphen_markers(find_abstract_end(candidate));

  // An author list in front of the abstract.
  {
    std::string_view head = first_chars(s, 350);
    // Three commas within the head suggest a list of names. The end offset of the match also holds
    // in s, because head is its prefix. If too little would remain after the names, s stays as it
    // was.
    if (std::count(head.begin(), head.end(), ',') >= 3) {
      if (auto m = re.author_tail.find(head)) {
        std::string r(trim_view(std::string_view(s).substr(m->end)));
        if (has_enough_words(r, 30, 60)) s = std::move(r);
      }
    }
  }
  // The pattern requires white space after the heading, so "Abstraction layers" is left alone.
  if (auto m = re.heading_prefix.find(s); m && m->start == 0) s = s.substr(m->end);
  const std::string p = ascii_upper(first_chars(s, 220));
  // Both words near the front indicate an article history; the text then starts at the first
  // phrase such as "this paper", or stays whole if there is none.
  if (contains(p, "RECEIVED") && contains(p, "ACCEPTED")) {
    if (auto m = re.study_opener_long.find(s)) s = s.substr(m->start);
  }
  {
    std::string_view head = first_chars(s, 180);
    if (contains_any(head, {"†", "‡", "§"}) && has_ascii_digit(p)) {
      // The limit of 250 keeps an opener deep in the text from cutting away the sentences before
      // it.
      if (auto m = re.study_opener_short.find(s); m && m->start < 250) s = s.substr(m->start);
    }
  }
  if (auto title = extract_title(document_text)) {
    std::string_view t = trim_view(*title);
    if (!is_prose_sentence(*title) && t.size() >= 20) {
      std::string lower_s = ascii_lower(s);
      std::string lower_t = ascii_lower(t);
      auto at = lower_s.find(lower_t);
      if (at != std::string::npos) {
        std::string_view before = trim_view(std::string_view(s).substr(0, at));
        std::string_view after = trim_view(std::string_view(s).substr(at + t.size()));
        // The title and up to 8 words before it are dropped only when at least 16 words follow, so
        // a title phrase repeated late in the abstract cuts nothing. The view points into s, hence
        // the copy before the assignment.
        if (count_words(after) >= 16 && count_words(before) <= 8) s = std::string(after);
      }
    }
  }
  return join_words(s);
}

std::optional<std::string> extract_abstract(std::string_view text) {
  if (trim_view(text).empty()) return std::nullopt;
  const auto& re = patterns();
  // The lines in f are views into this string, so it has to live as long as f.
  const std::string front = front_matter_text(text);
  const auto f = split_lines(front);
  if (f.empty()) return std::nullopt;
  const auto h = split_lines(first_chars(text, 20000));

  // Stage 1: a front page run together into one line.
  for (std::size_t k = 0; k < f.size() && k < 15; ++k) {
    if (auto run_on = split_run_on_front_matter(trim_view(f[k]))) {
      if (run_on->abstract && has_enough_words(*run_on->abstract, 12, 30))
        return finish_abstract(*run_on->abstract, text);
    }
  }

  // Stage 2: an abstract heading, inline or above a block.
  for (std::size_t i = 0; i < h.size() && i < 400; ++i) {
    std::string_view t = trim_view(h[i]);
    if (t.empty()) continue;
    bool block = false;
    std::string rest;
    if (re.heading_line.is_match(t) || re.spaced_heading.is_match(t)) {
      block = true;
    } else {
      auto m = re.inline_heading.find(t);
      if (!m) m = re.leading_word.find(t);
      if (!m) continue;
      rest = std::string(trim_view(t.substr(m->end)));
      // With fewer than 8 words and fewer than 20 ideographs beside the heading, the abstract is
      // taken from the lines below it.
      block = !has_enough_words(rest, 8, 20);
    }
    if (block) {
      std::string collected = collect_block(h, i + 1);
      if (!collected.empty()) return finish_abstract(collected, text);
      break;  // an empty block ends the heading search; the later stages still run
    }
    std::string buffer = rest;
    for (std::size_t k = i + 1;; ++k) {
      const bool full = buffer.size() >= 1999;
      buffer.push_back(' ');
      if (k >= h.size() || full) break;
      std::string_view next = trim_view(h[k]);
      if (next.empty()) break;
      buffer.append(next);
    }
    std::string candidate = find_abstract_end(trim_view(buffer));
    // A candidate that is too short does not end the search; the next line is tried as a heading.
    if (has_enough_words(candidate, 12, 30)) return finish_abstract(candidate, text);
  }

  // Stage 3: keywords listed before the abstract.
  for (std::size_t k = 0; k < f.size(); ++k) {
    std::string_view t = trim_view(f[k]);
    if (!ascii_lower(t).starts_with("keywords:") && !t.starts_with("关键词：")) continue;
    std::string buffer;
    for (std::size_t j = k + 1; j < f.size(); ++j) {
      if (buffer.size() > 4000) break;
      std::string_view line = trim_view(f[j]);
      if (is_section_heading_line(line)) break;
      if (line.empty()) continue;
      buffer.append(line);
      buffer.push_back(' ');
    }
    if (has_enough_words(buffer, 30, 60)) return finish_abstract(trim_view(buffer), std::string_view());
    break;
  }

  // Stage 4: the first paragraph of the front-matter block that reads as an abstract.
  std::string buffer;
  auto finish = [&]() -> std::optional<std::string> {
    std::string candidate(trim_view(buffer));
    if (has_enough_words(candidate, 30, 60)) return finish_abstract(candidate, text);
    return std::nullopt;
  };
  for (auto raw : f) {
    std::string_view t = trim_view(raw);
    if (t.empty()) {
      // A blank line closes the paragraph: long enough, it is the answer; too short, it is thrown
      // away and collection restarts.
      if (has_enough_words(buffer, 30, 60)) return finish();
      buffer.clear();
      continue;
    }
    // A section heading ends the scan even when the paragraph so far is too short, and the result
    // is then absent.
    if (is_section_heading_line(t)) return finish();
    if (is_journal_boilerplate_line(t)) continue;
    std::string upper = ascii_upper(t);
    if (upper.starts_with("ARTICLE OPEN") && contains(ascii_lower(t), std::string(kDoiDomainLower) + "/")) continue;
    if (is_formula_fragment_line(t) || is_author_list_line(t) || is_affiliation_line(t) || is_publisher_notice_line(t))
      continue;
    if (starts_with_any(upper, {"ARTICLE HISTORY", "KEYWORDS", "A B S T R A C T"})) continue;
    if (char_count(t) > 160) {
      if (auto run_on = split_run_on_front_matter(t)) {
        if (run_on->abstract && has_enough_words(*run_on->abstract, 20, 50))
          return finish_abstract(*run_on->abstract, text);
        continue;
      }
    }
    if (buffer.empty()) {
      const std::size_t words = count_words(t);
      // As the first line of a paragraph, 6 to 22 words without a period are passed over as a
      // likely title, unless a word such as " HAVE " points to a sentence. Once the buffer holds
      // text, this test no longer applies.
      if (words >= 6 && words <= 22 && !contains(t, ".") && !contains_any(upper, {" HAVE ", " HAS ", " FIRST,", " HERE "}))
        continue;
    }
    buffer.append(t);
    const bool full = buffer.size() >= 2000;
    buffer.push_back(' ');
    if (full) return finish();
  }
  return finish();
}

}  // namespace papyrel::metadata

// What a writing document's LaTeX text says about itself: its body, its title, its word count and
// reading time. Pure functions that never fail; the compiled expressions of the count are built
// once per process on first use and shared by every thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace papyrel::stories_db {

// The text between the first "\begin{document}" and the first "\end{document}" after it; the
// start (end) of the text when the marker is missing. A view into `text`.
std::string_view extract_document_body(std::string_view text);

// The argument of the first occurrence of `opening` (a command name followed by "{") whose braces
// balance; braces preceded by an odd run of backslashes do not count. An occurrence that runs to
// the end of the text unclosed is passed over for the next one.
std::optional<std::string_view> extract_braced_argument(std::string_view text, std::string_view opening);

// True for the empty text and for a text whose part before the first "%" is, trimmed, made only of
// braces. A text of white space only, or one starting with "%", is not junk.
bool is_junk_title(std::string_view text);

// The title: the preamble's \title, any \title, the earliest sectioning command of the body, the
// first plain line of the body, else "Untitled". At most 80 characters, never empty.
std::string extract_latex_title(std::string_view text);

// Han characters plus words (letter/digit runs joined by ' ’ _ -) of the body once comments,
// maths, citations, environment markers, commands and braces are stripped; capped at 2^32 - 1.
std::uint32_t count_words(std::string_view text);

// Started blocks of 200 words.
std::uint32_t reading_time_minutes(std::uint32_t word_count);

}  // namespace papyrel::stories_db

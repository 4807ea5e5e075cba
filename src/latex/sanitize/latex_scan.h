// Small scanning helpers shared by the LaTeX text passes: brace groups counted by depth, runs of
// ASCII letters, and the test that keeps a longer command whole. Positions are byte offsets on
// character boundaries; every helper only reads its text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace papyrel::latex {

// TeX's white space between tokens: space, tab, line feed, carriage return and form feed.
inline bool is_tex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The first position at or after `p` that is not such white space (the text's size when none).
std::size_t skip_tex_spaces(std::string_view text, std::size_t p);

// The position just after the "}" that closes the group opened by the "{" at `open` ("{" adds one,
// "}" takes one away, backslashes are not looked at); nothing when the group never closes.
std::optional<std::size_t> group_end(std::string_view text, std::size_t open);

// The run of ASCII letters that starts at `pos` (possibly empty).
std::string_view letter_run(std::string_view text, std::size_t pos);

// True when `text` continues at `pos` with `prefix`.
inline bool continues_with(std::string_view text, std::size_t pos, std::string_view prefix) {
  return pos <= text.size() && text.substr(pos).substr(0, prefix.size()) == prefix;
}

// Every occurrence of `from` (plain text, left to right, without overlap) replaced by `to`; a text
// without `from` is returned without building a new one.
std::string replace_plain(std::string text, std::string_view from, std::string_view to);

// Runs `pass` again and again on its own output until one run changes nothing or `max_passes`
// runs have been made.
template <class Pass>
std::string repeat_pass(std::string text, int max_passes, Pass pass) {
  for (int i = 0; i < max_passes; ++i) {
    std::string next = pass(text);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

// The byte length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead);

// Environments whose body is printed or ignored as typed (verbatim, lstlisting, minted, alltt,
// comment, Sinput, ...): nothing inside may change.
bool is_verbatim_environment(std::string_view name);

// The end of the code chunk of a literate document (Sweave, knitr) that starts at `pos`: a line
// "<<...>>=" up to a line that starts with "@" (the end of that line, before its line feed).
std::optional<std::size_t> code_chunk_end(std::string_view text, std::size_t pos);

// The text with every comment (an unescaped "%" up to the end of its line) removed; the line feeds
// stay, so a comment never joins two lines.
std::string without_comments(std::string_view text);

// Follows a LaTeX text from left to right and says whether a position lies in maths. The text
// passes that rewrite "outside maths" ask it at every position they reach, in order: `span_at`
// recognises what switches maths on or off ("$", "$$", "\(", "\)", "\[", "\]", the begin and end
// of a maths environment) and what must be copied as it stands, because a change there would
// change what valid LaTeX means: a comment, "\verb", a verbatim environment, an escaped character
// ("\$", "\%", a line break "\\"), the key, label, URL or file argument of a command
// ("\label{fig_a}", "\url{...}", "\usepackage{...}"), an expl3 block, a code chunk of a literate
// document ("<<...>>=" up to "@", and "\Sexpr{...}"), and a definition with its body
// ("\newcommand{\x}[1]{...}", "\def\y#1{...}"), whose mode is only known where it is used.
class LatexModeScanner {
 public:
  enum class Span {
    Verbatim,    // comment, \verb, verbatim environment, key or file argument, expl3 block
    Definition,  // a definition with its body
    Markup,      // a maths switch, an escaped character, \begin or \end
  };
  struct Found {
    std::size_t end = 0;
    Span kind = Span::Markup;
  };

  explicit LatexModeScanner(std::string_view text) : text_(text) {}

  // The span that starts exactly at `pos`, when there is one; the mode is updated past it.
  std::optional<Found> span_at(std::size_t pos);
  bool in_math() const {
    return inline_math_ || display_dollars_ || bracket_math_ || paren_math_ || math_environments_ > 0;
  }

 private:
  std::optional<Found> command_span(std::size_t pos);

  std::string_view text_;
  bool inline_math_ = false;
  bool display_dollars_ = false;
  bool bracket_math_ = false;
  bool paren_math_ = false;
  int math_environments_ = 0;
};

// The stretches of `text` that are maths ([begin, end) byte ranges, in order), as LatexModeScanner
// sees them: the content between the maths switches, never a switch, an escaped "\$", a comment or
// verbatim text.
using TextRanges = std::vector<std::pair<std::size_t, std::size_t>>;
TextRanges math_ranges(std::string_view text);
bool in_ranges(const TextRanges& ranges, std::size_t pos);

// The end of the definition written at `pos` ("\newcommand", "\def", "\newenvironment", ...
// with its name, optional arguments and body groups); nothing when `pos` starts none or its
// groups do not close.
std::optional<std::size_t> definition_end(std::string_view text, std::size_t pos);

// True when the command at `pos` (a backslash and letters, or a Greek letter typed as Unicode) is
// the bare argument of what stands before it: a control word ('\hat\beta', '\bm \beta',
// the '\nu' of '\def\nuhat{\hat\nu}') or a script sign ('x_\alpha'), white space between
// them aside. Wrapping such a command in a group would break the command before it. A command of
// running text known to take no argument ('\item', '\quad', '\noindent', ...) takes none.
bool follows_argument_taker(std::string_view text, std::size_t pos);

// True when the character at `pos` is escaped: an odd number of backslashes stands right before it
// (so a backslash at `pos` that is the second half of a line break "\\" starts no command).
bool is_escaped_backslash(std::string_view text, std::size_t pos);

}  // namespace papyrel::latex

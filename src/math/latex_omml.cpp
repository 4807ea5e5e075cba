#include "math/latex_omml.h"

#include <optional>
#include <vector>

#include "math/math_commands.h"
#include "utils/text.h"
#include "utils/xml_escape.h"

namespace papyrel::math {

using utils::is_ascii_digit;
using utils::is_ascii_letter;

namespace {

constexpr std::string_view kSpaceRun = "<m:r><m:t> </m:t></m:r>";
constexpr std::string_view kLineBreakMessage = "unexpected formula line break outside an aligned environment";
constexpr std::string_view kUnsupportedCommand = "unsupported LaTeX math command: \\";
constexpr std::string_view kUnsupportedControl = "unsupported LaTeX control symbol";
constexpr std::string_view kUnsupportedEnvironment = "unsupported LaTeX math environment: ";
constexpr std::string_view kExpectedBraced = "expected braced argument for ";

// Shared by every parser of one conversion: how many scripted atoms are open on the stack.
struct Context {
  std::size_t depth = 0;
};

// The maths style that \mathbf, \mathcal and their kind give the runs of their argument, as the
// run properties of Office Math say it: `m:scr` (the alphabet) and `m:sty` (plain, bold, italic,
// bold italic). Unset italic is the maths default: no `m:sty`, italic letters.
struct RunStyle {
  std::string_view alphabet;  // "script", "fraktur", "double-struck", "sans-serif", "monospace"; empty: roman
  bool bold = false;
  std::optional<bool> italic;
};

// A cursor over one part of the formula. Every bracketed part gets a fresh parser over exactly
// that text, in the style of the enclosing part; the enclosing parser then moves past the closing
// bracket.
struct Parser {
  std::string_view text;
  std::size_t pos = 0;
  Context* ctx = nullptr;
  RunStyle style;

  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  Parser over(std::string_view part) const { return Parser{part, 0, ctx, style}; }
};

using Omml = Result<std::string>;

// Run texts, accent and delimiter characters all pass through here (they are written as element
// text and as attribute values alike).
std::string escape_math_text(std::string_view text) { return utils::escape_xml_attribute(text); }

std::string run_properties(const RunStyle& style) {
  std::string pr;
  if (!style.alphabet.empty()) pr += fmt::format("<m:scr m:val=\"{}\"/>", style.alphabet);
  std::string_view sty;
  if (style.bold) {
    sty = style.italic == false ? "b" : "bi";
  } else if (style.italic) {
    sty = *style.italic ? "i" : "p";
  }
  if (!sty.empty()) pr += fmt::format("<m:sty m:val=\"{}\"/>", sty);
  return pr.empty() ? pr : "<m:rPr>" + pr + "</m:rPr>";
}

// A run of maths text in `style`.
std::string math_run(std::string_view text, const RunStyle& style) {
  std::string out = "<m:r>" + run_properties(style) + "<m:t>";
  out += escape_math_text(text);
  out += "</m:t></m:r>";
  return out;
}

// A run of normal text: upright, set in the text font (\text{...}). Word keeps a space at either
// end of a run's text only when the text says it is to be preserved.
std::string text_run(std::string_view text) {
  const bool edge_space = !text.empty() && (text.front() == ' ' || text.back() == ' ');
  return std::string("<m:r><m:rPr><m:nor /></m:rPr><m:t") + (edge_space ? " xml:space=\"preserve\">" : ">") +
         escape_math_text(text) + "</m:t></m:r>";
}

// An upright run (`m:sty` plain), as Word writes the name of a function.
std::string upright_run(std::string_view text) { return math_run(text, RunStyle{{}, false, false}); }

// The run that marks an alignment point in a line of an equation array.
constexpr std::string_view kAlignmentRun = "<m:r><m:t>&amp;</m:t></m:r>";

std::string delimited(std::string_view begin, std::string_view end, std::string_view content) {
  std::string out = "<m:d><m:dPr><m:begChr m:val=\"";
  out += escape_math_text(begin);
  out += "\"/><m:endChr m:val=\"";
  out += escape_math_text(end);
  out += "\"/></m:dPr><m:e>";
  out += content;
  out += "</m:e></m:d>";
  return out;
}

void skip_whitespace(Parser& p) {
  while (!p.at_end()) {
    std::size_t next = p.pos;
    if (!utils::is_unicode_whitespace(utils::next_code_point(p.text, next))) return;
    p.pos = next;
  }
}

// Byte index of the bracket that closes the one at `open_pos`, counting nested pairs on raw bytes.
std::optional<std::size_t> matching_close(std::string_view text, std::size_t open_pos, char open, char close) {
  int depth = 0;
  for (std::size_t i = open_pos; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close) {
      if (--depth == 0) return i;
    }
  }
  return std::nullopt;
}

// Splits at `separator` ("\\" or "&") where no brace group and no environment is open.
std::vector<std::string_view> split_top_level(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t part_start = 0;
  int braces = 0;
  int environments = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') ++braces;
    if (c == '}' && braces > 0) --braces;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("\\begin{")) ++environments;
    if (rest.starts_with("\\end{") && environments > 0) --environments;
    const bool escaped_ampersand = separator == "&" && i > 0 && text[i - 1] == '\\';
    if (braces == 0 && environments == 0 && rest.starts_with(separator) && !escaped_ampersand) {
      parts.push_back(text.substr(part_start, i - part_start));
      i += separator.size();
      part_start = i;
      continue;
    }
    ++i;
  }
  parts.push_back(text.substr(part_start));
  return parts;
}

Omml parse_formula(Parser p);
Omml parse_scripted_atom(Parser& p);
Omml parse_atom(Parser& p);

// The lines of `text` as an `m:eqArr`, each "&" kept as the alignment point it is. Multi-line
// text outside an environment needs two lines; an aligned environment (`environment`) is an
// equation array from one line on.
Omml build_equation_array(const Parser& outer, std::string_view text, bool environment) {
  std::string lines;
  int kept = 0;
  for (std::string_view line : split_top_level(text, "\\\\")) {
    if (utils::is_blank(line)) continue;
    std::string omml;
    bool first = true;
    for (std::string_view cell : split_top_level(line, "&")) {
      if (!first) omml += kAlignmentRun;
      first = false;
      PAPYREL_TRY(std::string cell_omml, parse_formula(outer.over(utils::trim(cell))));
      omml += cell_omml;
    }
    lines += "<m:e>" + omml + "</m:e>";
    ++kept;
  }
  // A single line is an ordinary formula: its "&" stays a character and a "\\" is refused there.
  if (kept < (environment ? 1 : 2)) return parse_formula(outer.over(text));
  return "<m:eqArr>" + lines + "</m:eqArr>";
}

Omml build_matrix(const Parser& outer, std::string_view body) {
  std::string rows;
  for (std::string_view row : split_top_level(body, "\\\\")) {
    if (utils::is_blank(row)) continue;
    rows += "<m:mr>";
    for (std::string_view cell : split_top_level(row, "&")) {
      PAPYREL_TRY(std::string omml, parse_formula(outer.over(utils::trim(cell))));
      rows += "<m:e>" + omml + "</m:e>";
    }
    rows += "</m:mr>";
  }
  if (rows.empty()) return Err("empty matrix environment");
  return "<m:m>" + rows + "</m:m>";
}

// Parses a fresh copy of `text`; parse_formula takes its parser by value because every part is
// read from its own start.
Omml parse_formula(Parser p) {
  std::string out;
  skip_whitespace(p);
  while (!p.at_end()) {
    PAPYREL_TRY(std::string atom, parse_scripted_atom(p));
    out += atom;
    skip_whitespace(p);
  }
  return out;
}

bool at_right_command(const Parser& p);

// Where the limits of an operator go: as TeX's \limits and \nolimits say, or its own default.
enum class LimitPlacement { Default, Limits, NoLimits };

bool at_word(const Parser& p, std::string_view command) {
  const std::string_view rest = p.text.substr(p.pos);
  return rest.starts_with(command) && (rest.size() == command.size() || !is_ascii_letter(rest[command.size()]));
}

// Consumes the \limits and \nolimits after an operator; the last one counts.
LimitPlacement read_limit_placement(Parser& p) {
  LimitPlacement placement = LimitPlacement::Default;
  for (;;) {
    skip_whitespace(p);
    if (at_word(p, "\\limits")) {
      placement = LimitPlacement::Limits;
      p.pos += 7;
    } else if (at_word(p, "\\nolimits")) {
      placement = LimitPlacement::NoLimits;
      p.pos += 9;
    } else {
      return placement;
    }
  }
}

struct Scripts {
  std::optional<std::string> sub;
  std::optional<std::string> sup;
};

Omml parse_script_argument(Parser& p);

// The "_" and "^" scripts at the cursor; a second one of a kind replaces the first.
Result<Scripts> parse_scripts(Parser& p) {
  Scripts scripts;
  for (;;) {
    skip_whitespace(p);
    if (p.at_end()) break;
    const char c = p.peek();
    if (c != '_' && c != '^') break;
    ++p.pos;
    PAPYREL_TRY(std::string script, parse_script_argument(p));
    (c == '_' ? scripts.sub : scripts.sup) = std::move(script);
  }
  return scripts;
}

std::string scripted(const std::string& base, const Scripts& s) {
  if (s.sub && s.sup)
    return "<m:sSubSup><m:e>" + base + "</m:e><m:sub>" + *s.sub + "</m:sub><m:sup>" + *s.sup + "</m:sup></m:sSubSup>";
  if (s.sub) return "<m:sSub><m:e>" + base + "</m:e><m:sub>" + *s.sub + "</m:sub></m:sSub>";
  if (s.sup) return "<m:sSup><m:e>" + base + "</m:e><m:sup>" + *s.sup + "</m:sup></m:sSup>";
  return base;
}

std::string limits(const std::string& base, const Scripts& s) {
  std::string out = base;
  if (s.sub) out = "<m:limLow><m:e>" + out + "</m:e><m:lim>" + *s.sub + "</m:lim></m:limLow>";
  if (s.sup) out = "<m:limUpp><m:e>" + out + "</m:e><m:lim>" + *s.sup + "</m:lim></m:limUpp>";
  return out;
}

// The big operators that act on the term after them (Office Math's n-ary element).
struct NaryOperator {
  std::string_view name;
  std::string_view character;
  bool limits_below;  // where TeX puts the limits in a display: below and above, or beside
};
constexpr NaryOperator kNaryOperators[] = {
    {"sum", "\u2211", true},     {"prod", "\u220F", true},     {"coprod", "\u2210", true},
    {"bigcup", "\u22C3", true},  {"bigcap", "\u22C2", true},   {"bigvee", "\u22C1", true},
    {"bigwedge", "\u22C0", true}, {"int", "\u222B", false},     {"iint", "\u222C", false},
    {"iiint", "\u222D", false},  {"oint", "\u222E", false},
};

const NaryOperator* nary_operator_at(const Parser& p) {
  if (p.at_end() || p.peek() != '\\') return nullptr;
  for (const auto& op : kNaryOperators)
    if (at_word(p, "\\" + std::string(op.name))) return &op;
  return nullptr;
}

// Relations and separators end the term an operator acts on; a sign does too, unless the term
// starts with it (\sum_i -x_i).
bool ends_term(char32_t c) {
  switch (c) {
    case U'=': case U'<': case U'>': case U',': case U';': case U'&': case U')': case U']':
    case 0x2264: case 0x2265: case 0x2260: case 0x2248: case 0x223C: case 0x2261: case 0x221D: case 0x2208:
    case 0x2209: case 0x2282: case 0x2283: case 0x2286: case 0x2287: case 0x2192: case 0x2190: case 0x2194:
    case 0x21D2: case 0x21D0: case 0x21D4:
      return true;
    default: return false;
  }
}
bool is_sign(char32_t c) { return c == U'+' || c == U'-' || c == 0x2212 || c == 0x00B1 || c == 0x2213; }

bool at_term_end(const Parser& p, bool term_empty) {
  if (p.at_end() || at_right_command(p)) return true;
  std::string_view symbol = p.text.substr(p.pos);
  if (p.peek() == '\\') {
    Parser ahead = p;
    ++ahead.pos;
    if (!ahead.at_end() && ahead.peek() == '\\') return true;
    const std::size_t start = ahead.pos;
    while (!ahead.at_end() && is_ascii_letter(ahead.peek())) ++ahead.pos;
    const std::string_view name = ahead.text.substr(start, ahead.pos - start);
    // A wide space separates a formula from what follows it ("\sum_i x_i \quad i \in I").
    if (name == "quad" || name == "qquad") return true;
    auto entry = lookup_math_command(name);
    if (name.empty() || !entry || entry->kind != MathCommandKind::Symbol) return false;
    symbol = entry->text;
  }
  std::size_t pos = 0;
  const char32_t c = utils::next_code_point(symbol, pos);
  if (p.peek() == '\\' && pos != symbol.size()) return false;
  return ends_term(c) || (is_sign(c) && !term_empty);
}

Omml parse_nary(Parser& p, const NaryOperator& op);

Omml parse_script_argument(Parser& p) {
  skip_whitespace(p);
  if (p.at_end()) return Err("missing script argument");
  if (p.peek() == '{') {
    auto close = matching_close(p.text, p.pos, '{', '}');
    if (!close) return Err("unclosed script argument");
    const std::string_view inner = p.text.substr(p.pos + 1, *close - p.pos - 1);
    p.pos = *close + 1;
    return parse_formula(p.over(inner));
  }
  // x^\alpha: the whole command (with its own arguments) is the script, as TeX reads it.
  if (p.peek() == '\\') return parse_atom(p);
  const std::size_t start = p.pos;
  utils::next_code_point(p.text, p.pos);
  return math_run(p.text.substr(start, p.pos - start), p.style);
}

Omml parse_scripted_atom(Parser& p) {
  if (p.ctx->depth >= kMaxNestingDepth) return Err("formula nested more than 256 levels deep");
  ++p.ctx->depth;
  struct Leave {
    Context* ctx;
    ~Leave() { --ctx->depth; }
  } leave{p.ctx};

  skip_whitespace(p);
  if (const NaryOperator* op = nary_operator_at(p)) return parse_nary(p, *op);

  // A script after a run of letters belongs to its last letter, as TeX reads "ax^2"; the letters
  // before it stay one run.
  std::string prefix;
  if (!p.at_end() && is_ascii_letter(p.peek())) {
    const std::size_t start = p.pos;
    std::size_t end = start;
    while (end < p.text.size() && is_ascii_letter(p.text[end])) ++end;
    Parser ahead{p.text, end, p.ctx};
    skip_whitespace(ahead);
    if (end - start > 1 && !ahead.at_end() && (ahead.peek() == '_' || ahead.peek() == '^')) {
      prefix = math_run(p.text.substr(start, end - start - 1), p.style);
      p.pos = end - 1;
    }
  }
  PAPYREL_TRY(std::string base, parse_atom(p));
  const LimitPlacement placement = read_limit_placement(p);
  PAPYREL_TRY(Scripts scripts, parse_scripts(p));
  // \max\limits_{x}: the limits go below and above the base.
  if (placement == LimitPlacement::Limits && (scripts.sub || scripts.sup)) return prefix + limits(base, scripts);
  return prefix + scripted(base, scripts);
}

Omml parse_nary(Parser& p, const NaryOperator& op) {
  p.pos += 1 + op.name.size();
  const LimitPlacement placement = read_limit_placement(p);
  PAPYREL_TRY(Scripts scripts, parse_scripts(p));
  std::string base;
  for (;;) {
    skip_whitespace(p);
    if (at_term_end(p, base.empty())) break;
    PAPYREL_TRY(std::string atom, parse_scripted_atom(p));
    base += atom;
  }
  // With nothing to act on, the sign stands alone with its scripts rather than over an empty base.
  if (base.empty()) return scripted(math_run(op.character, p.style), scripts);
  const bool below =
      placement == LimitPlacement::Limits || (placement == LimitPlacement::Default && op.limits_below);
  std::string out = fmt::format("<m:nary><m:naryPr><m:chr m:val=\"{}\"/><m:limLoc m:val=\"{}\"/>", op.character,
                                below ? "undOvr" : "subSup");
  if (!scripts.sub) out += "<m:subHide m:val=\"1\"/>";
  if (!scripts.sup) out += "<m:supHide m:val=\"1\"/>";
  out += "</m:naryPr><m:sub>" + scripts.sub.value_or("") + "</m:sub><m:sup>" + scripts.sup.value_or("") +
         "</m:sup><m:e>" + base + "</m:e></m:nary>";
  return out;
}

// The text between a command's "{" and its matching "}" (the cursor moves past it).
Result<std::string_view> read_braced_argument(Parser& p, std::string_view command) {
  skip_whitespace(p);
  if (p.at_end() || p.peek() != '{')
    return Err(ErrorCode::unsupported, fmt::format("{}\\{}", kExpectedBraced, command));
  auto close = matching_close(p.text, p.pos, '{', '}');
  if (!close) return Errf("unclosed braced argument for \\{}", command);
  const std::string_view inner = p.text.substr(p.pos + 1, *close - p.pos - 1);
  p.pos = *close + 1;
  return inner;
}

Omml parse_braced_argument(Parser& p, std::string_view command) {
  PAPYREL_TRY(std::string_view raw, read_braced_argument(p, command));
  return parse_formula(p.over(raw));
}

Result<std::optional<std::string>> parse_optional_argument(Parser& p) {
  skip_whitespace(p);
  if (p.at_end() || p.peek() != '[') return std::optional<std::string>{};
  auto close = matching_close(p.text, p.pos, '[', ']');
  if (!close) return Err("unclosed optional bracket");
  const std::string_view inner = p.text.substr(p.pos + 1, *close - p.pos - 1);
  p.pos = *close + 1;
  PAPYREL_TRY(std::string omml, parse_formula(p.over(inner)));
  return std::optional<std::string>(std::move(omml));
}

std::optional<std::string_view> read_command_name(Parser& p) {
  const std::size_t start = p.pos;
  while (!p.at_end() && is_ascii_letter(p.peek())) ++p.pos;
  if (p.pos == start) return std::nullopt;
  return p.text.substr(start, p.pos - start);
}

// One delimiter after \left or \right: a character, "" for ".", or a symbol command such as
// \langle (the DOCX import writes angle brackets that way).
Result<std::string> read_delimiter(Parser& p) {
  skip_whitespace(p);
  if (p.at_end()) return Err("missing delimiter");
  const char c = p.peek();
  if (c == '.') {
    ++p.pos;
    return std::string();
  }
  if (c == '\\' && p.pos + 1 < p.text.size()) {
    const char next = p.text[p.pos + 1];
    if (next == '{' || next == '}' || next == '|') {
      p.pos += 2;
      return std::string(1, next);
    }
    if (is_ascii_letter(next)) {
      ++p.pos;
      const std::string_view name = *read_command_name(p);
      auto entry = lookup_math_command(name);
      if (!entry || entry->kind != MathCommandKind::Symbol)
        return Err(ErrorCode::unsupported, fmt::format("{}{}", kUnsupportedCommand, name));
      return std::string(entry->text);
    }
  }
  const std::size_t start = p.pos;
  utils::next_code_point(p.text, p.pos);
  return std::string(p.text.substr(start, p.pos - start));
}

bool at_right_command(const Parser& p) {
  const std::string_view rest = p.text.substr(p.pos);
  return rest.starts_with("\\right") && (rest.size() == 6 || !is_ascii_letter(rest[6]));
}

Omml parse_left_right(Parser& p) {
  PAPYREL_TRY(std::string left, read_delimiter(p));
  std::string content;
  for (;;) {
    skip_whitespace(p);
    if (p.at_end()) return Err("missing \\right delimiter");
    if (at_right_command(p)) {
      p.pos += 6;
      break;
    }
    PAPYREL_TRY(std::string atom, parse_scripted_atom(p));
    content += atom;
  }
  PAPYREL_TRY(std::string right, read_delimiter(p));
  if (left.empty() && right.empty()) return content;
  return delimited(left, right, content);
}

Omml parse_environment(Parser& p) {
  PAPYREL_TRY(std::string_view raw_name, read_braced_argument(p, "begin"));
  const std::string name = utils::trim(raw_name);
  const std::string begin_marker = "\\begin{" + name + "}";
  const std::string end_marker = "\\end{" + name + "}";

  std::size_t search = p.pos;
  int depth = 1;
  std::size_t body_end = 0;
  for (;;) {
    const std::size_t next_end = p.text.find(end_marker, search);
    if (next_end == std::string_view::npos) return Errf("missing {}", end_marker);
    const std::size_t next_begin = p.text.find(begin_marker, search);
    if (next_begin != std::string_view::npos && next_begin < next_end) {
      ++depth;
      search = next_begin + begin_marker.size();
      continue;
    }
    if (depth == 1) {
      body_end = next_end;
      break;
    }
    --depth;
    search = next_end + end_marker.size();
  }
  std::string body = utils::trim(p.text.substr(p.pos, body_end - p.pos));
  p.pos = body_end + end_marker.size();

  // The column specification of array and the column count of alignedat are no content.
  if ((name == "array" || name == "alignedat") && !body.empty() && body[0] == '{') {
    if (auto close = matching_close(body, 0, '{', '}')) body = utils::trim(std::string_view(body).substr(*close + 1));
  }
  if (name == "array" || name == "matrix" || name == "smallmatrix") return build_matrix(p, body);
  if (name == "aligned" || name == "alignedat" || name == "gathered" || name == "split")
    return build_equation_array(p, body, true);
  struct Fence {
    std::string_view name, begin, end;
  };
  static constexpr Fence kFences[] = {{"pmatrix", "(", ")"},          {"bmatrix", "[", "]"},
                                      {"Bmatrix", "{", "}"},          {"vmatrix", "|", "|"},
                                      {"Vmatrix", "\u2016", "\u2016"}, {"cases", "{", ""}};
  for (const auto& fence : kFences) {
    if (name != fence.name) continue;
    PAPYREL_TRY(std::string matrix, build_matrix(p, body));
    return delimited(fence.begin, fence.end, matrix);
  }
  return Err(ErrorCode::unsupported, fmt::format("{}{}", kUnsupportedEnvironment, name));
}

std::string accent(std::string_view character, std::string_view content) {
  return "<m:acc><m:accPr><m:chr m:val=\"" + escape_math_text(character) + "\"/></m:accPr><m:e>" +
         std::string(content) + "</m:e></m:acc>";
}

std::string bar(std::string_view position, std::string_view content) {
  return "<m:bar><m:barPr><m:pos m:val=\"" + std::string(position) + "\"/></m:barPr><m:e>" + std::string(content) +
         "</m:e></m:bar>";
}

std::string group_character(std::string_view character, std::string_view position, std::string_view content) {
  return "<m:groupChr><m:groupChrPr><m:chr m:val=\"" + escape_math_text(character) + "\"/><m:pos m:val=\"" +
         std::string(position) + "\"/></m:groupChrPr><m:e>" + std::string(content) + "</m:e></m:groupChr>";
}

// The style that a maths alphabet command gives its argument, on top of the style around it, or
// nothing for another name.
std::optional<RunStyle> alphabet_style(std::string_view name, RunStyle style) {
  static constexpr std::pair<std::string_view, std::string_view> kAlphabets[] = {
      {"mathcal", "script"},     {"mathfrak", "fraktur"},  {"mathbb", "double-struck"},
      {"mathsf", "sans-serif"}, {"mathtt", "monospace"},
  };
  for (const auto& [command, alphabet] : kAlphabets) {
    if (name != command) continue;
    style.alphabet = alphabet;
    style.italic = false;
    return style;
  }
  if (name == "mathrm") return RunStyle{{}, false, false};
  if (name == "mathbf") return RunStyle{{}, true, false};
  if (name == "mathit") return RunStyle{{}, false, true};
  if (name == "boldsymbol") {
    style.bold = true;
    return style;
  }
  return std::nullopt;
}

// \mathbf{x} and its kind: the argument parsed as maths, every run in the style. An empty
// argument still gives its (empty) run.
Omml styled_argument(Parser& p, std::string_view command, const RunStyle& style) {
  PAPYREL_TRY(std::string_view raw, read_braced_argument(p, command));
  Parser inner = p.over(raw);
  inner.style = style;
  PAPYREL_TRY(std::string omml, parse_formula(inner));
  if (omml.empty()) return math_run("", style);
  return omml;
}

// The commands whose argument is text: what they show is written as normal text.
bool is_text_command(std::string_view name) {
  return name == "text" || name == "mbox" || name == "textrm" || name == "textnormal" || name == "textup" ||
         name == "hbox";
}

// Commands whose argument is shown as text in a style of its own (\textbf, \emph, ...): in an
// equation their text is written as normal text, without that style; the characters are kept.
bool is_text_style_command(std::string_view name) {
  return is_text_command(name) || name == "textbf" || name == "textit" || name == "textsl" || name == "textsf" ||
         name == "texttt" || name == "textmd" || name == "emph";
}

// The argument of \text and its kin, as what it shows: runs of normal text with their spaces (a
// run of white space is one space, as TeX sets it), the escaped characters (\% \_ \& \# \$ \{ \})
// and \textbackslash, \textasciicircum, \textasciitilde as the characters they stand for, "~" as a
// no-break space, and the maths inside it ($...$ or \(...\)) converted as maths, in bold after
// \boldmath. A command of any other kind is refused like an unknown maths command.
class TextModeWriter {
 public:
  explicit TextModeWriter(const Parser& outer) : outer_(outer) {}

  Omml write(std::string_view text) {
    PAPYREL_CHECK(read(text));
    flush();
    if (omml_.empty()) return text_run("");
    return omml_;
  }

 private:
  Status read(std::string_view text) {
    if (outer_.ctx->depth >= kMaxNestingDepth) return Err("formula nested more than 256 levels deep");
    ++outer_.ctx->depth;
    struct Leave {
      Context* ctx;
      ~Leave() { --ctx->depth; }
    } leave{outer_.ctx};
    const bool bold_outside = bold_maths_;  // \boldmath holds to the end of its group
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '$') {
        const std::size_t close = closing_dollar(text, i + 1);
        if (close == std::string_view::npos) return Err("unclosed $ in text");
        PAPYREL_CHECK(maths(text.substr(i + 1, close - i - 1)));
        i = close + 1;
      } else if (c == '{') {
        auto close = matching_close(text, i, '{', '}');
        if (!close) return Err("unclosed group in text");
        PAPYREL_CHECK(read(text.substr(i + 1, *close - i - 1)));
        i = *close + 1;
      } else if (c == '}') {
        return Err("unexpected } in text");
      } else if (c == '~') {
        text_ += "\u00A0";
        ++i;
      } else if (c == '\\') {
        PAPYREL_CHECK(command(text, i));
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        space();
        ++i;
      } else {
        text_.push_back(c);
        ++i;
      }
    }
    bold_maths_ = bold_outside;
    return Ok();
  }

  // The backslash at `i` and what follows it; `i` moves past them.
  Status command(std::string_view text, std::size_t& i) {
    if (i + 1 >= text.size()) return Err(ErrorCode::unsupported, std::string(kUnsupportedControl));
    const char next = text[i + 1];
    if (std::string_view("%_&#${}").find(next) != std::string_view::npos) {
      text_.push_back(next);
      i += 2;
      return Ok();
    }
    if (next == ' ' || next == '\t' || next == '\n') {
      space();
      i += 2;
      return Ok();
    }
    if (next == '(') {
      const std::size_t close = text.find("\\)", i + 2);
      if (close == std::string_view::npos) return Err("unclosed \\( in text");
      PAPYREL_CHECK(maths(text.substr(i + 2, close - i - 2)));
      i = close + 2;
      return Ok();
    }
    if (!is_ascii_letter(next)) return Err(ErrorCode::unsupported, std::string(kUnsupportedControl));
    std::size_t end = i + 1;
    while (end < text.size() && is_ascii_letter(text[end])) ++end;
    const std::string_view name = text.substr(i + 1, end - i - 1);
    i = end;
    auto skip_blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    };
    if (is_text_style_command(name)) {
      skip_blanks();
      if (i >= text.size() || text[i] != '{')
        return Err(ErrorCode::unsupported, fmt::format("{}\\{}", kExpectedBraced, name));
      auto close = matching_close(text, i, '{', '}');
      if (!close) return Errf("unclosed braced argument for \\{}", name);
      PAPYREL_CHECK(read(text.substr(i + 1, *close - i - 1)));
      i = *close + 1;
      return Ok();
    }
    static constexpr std::pair<std::string_view, std::string_view> kCharacters[] = {
        {"textbackslash", "\\"}, {"textasciicircum", "^"}, {"textasciitilde", "~"}, {"textunderscore", "_"},
        {"ldots", "\u2026"},      {"dots", "\u2026"},       {"textellipsis", "\u2026"}};
    for (const auto& [command_name, shown] : kCharacters) {
      if (name != command_name) continue;
      text_ += shown;
      skip_blanks();
      if (text.substr(i, 2) == "{}") i += 2;
      return Ok();
    }
    if (name == "boldmath" || name == "unboldmath") {
      bold_maths_ = name == "boldmath";
      skip_blanks();
      return Ok();
    }
    return Err(ErrorCode::unsupported, fmt::format("{}{}", kUnsupportedCommand, name));
  }

  // The "$" that closes the maths opened before `from`; an escaped one does not.
  static std::size_t closing_dollar(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '$') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  Status maths(std::string_view latex) {
    flush();
    Parser inner = outer_.over(latex);
    inner.style = RunStyle{};
    if (bold_maths_) inner.style.bold = true;
    PAPYREL_TRY(std::string omml, parse_formula(inner));
    omml_ += omml;
    return Ok();
  }

  void space() {
    if (text_.empty() || text_.back() != ' ') text_.push_back(' ');
  }

  void flush() {
    if (!text_.empty()) omml_ += text_run(text_);
    text_.clear();
  }

  const Parser& outer_;
  bool bold_maths_ = false;
  std::string text_;  // normal text not yet written
  std::string omml_;
};

// Commands that take arguments or build structure; nullopt when `name` is none of them.
std::optional<Omml> parse_structural_command(Parser& p, std::string_view name) {
  auto one_argument = [&](auto&& wrap) -> Omml {
    PAPYREL_TRY(std::string content, parse_braced_argument(p, name));
    return wrap(content);
  };
  if (name == "frac" || name == "dfrac" || name == "tfrac" || name == "binom") {
    PAPYREL_TRY(std::string num, parse_braced_argument(p, name));
    PAPYREL_TRY(std::string den, parse_braced_argument(p, name));
    if (name != "binom") return Omml("<m:f><m:num>" + num + "</m:num><m:den>" + den + "</m:den></m:f>");
    return Omml(
        "<m:d><m:dPr><m:begChr m:val=\"(\"/><m:endChr m:val=\")\"/></m:dPr><m:e><m:f><m:fPr><m:type "
        "m:val=\"noBar\"/></m:fPr><m:num>" +
        num + "</m:num><m:den>" + den + "</m:den></m:f></m:e></m:d>");
  }
  if (name == "sqrt") {
    PAPYREL_TRY(std::optional<std::string> degree, parse_optional_argument(p));
    PAPYREL_TRY(std::string content, parse_braced_argument(p, name));
    if (!degree)
      return Omml("<m:rad><m:radPr><m:degHide m:val=\"1\"/></m:radPr><m:deg></m:deg><m:e>" + content +
                  "</m:e></m:rad>");
    return Omml("<m:rad><m:deg>" + *degree + "</m:deg><m:e>" + content + "</m:e></m:rad>");
  }
  struct Accent {
    std::string_view name, character;
  };
  static constexpr Accent kAccents[] = {{"hat", "\u02C6"},   {"widehat", "\u02C6"}, {"vec", "\u2192"},
                                        {"dot", "\u02D9"},   {"ddot", "\u00A8"},
                                        // The DOCX import reads the combining tilde back as \tilde.
                                        {"tilde", "\u0303"}};
  for (const auto& a : kAccents)
    if (name == a.name) return one_argument([&](const std::string& c) { return accent(a.character, c); });
  if (name == "bar" || name == "overline")
    return one_argument([](const std::string& c) { return bar("top", c); });
  if (name == "underline") return one_argument([](const std::string& c) { return bar("bot", c); });
  if (name == "overbrace")
    return one_argument([](const std::string& c) { return group_character("\u23DE", "top", c); });
  if (name == "underbrace")
    return one_argument([](const std::string& c) { return group_character("\u23DF", "bot", c); });
  if (name == "boxed")
    return one_argument([](const std::string& c) { return "<m:borderBox><m:e>" + c + "</m:e></m:borderBox>"; });
  if (name == "phantom")
    return one_argument([](const std::string& c) { return "<m:phant><m:e>" + c + "</m:e></m:phant>"; });
  // \mathop{X} (written by the DOCX import for an unnamed big operator): the operator itself.
  if (name == "mathop") return one_argument([](const std::string& c) { return c; });
  if (is_text_style_command(name)) {
    PAPYREL_TRY(std::string_view raw, read_braced_argument(p, name));
    return TextModeWriter(p).write(raw);
  }
  // An operator name is written as Word writes a function's name: an upright maths run.
  if (name == "operatorname") {
    PAPYREL_TRY(std::string_view raw, read_braced_argument(p, name));
    return Omml(upright_run(utils::trim(raw)));
  }
  if (auto style = alphabet_style(name, p.style)) return styled_argument(p, name, *style);
  if (name == "tag") {
    PAPYREL_TRY(std::string_view raw, read_braced_argument(p, name));
    return Omml(text_run(" (" + utils::trim(raw) + ")"));
  }
  if (name == "label") {
    PAPYREL_TRY(std::string_view raw, read_braced_argument(p, name));
    (void)raw;
    return Omml(std::string());
  }
  if (name == "left") return parse_left_right(p);
  if (name == "right") return Omml(Err("unexpected \\right without \\left"));
  if (name == "begin") return parse_environment(p);
  return std::nullopt;
}

// The cursor is on a backslash.
Omml parse_backslash(Parser& p) {
  ++p.pos;
  if (p.at_end()) return Err(ErrorCode::unsupported, std::string(kUnsupportedControl));
  const char c = p.peek();
  switch (c) {
    // Each keeps its width: a thin (3/18 em), a medium (4/18 em) and a thick (5/18 em) space.
    case ' ': ++p.pos; return std::string(kSpaceRun);
    case ',': ++p.pos; return math_run("\u2009", RunStyle{});
    case ':': ++p.pos; return math_run("\u205F", RunStyle{});
    case ';': ++p.pos; return math_run("\u2004", RunStyle{});
    case '!': ++p.pos; return std::string();
    case '#':
    case '$':
    case '%':
    case '&':
    case '_':
    case '{':
    case '}': ++p.pos; return math_run(std::string_view(&c, 1), p.style);
    case '\\': return Err(std::string(kLineBreakMessage));
    default: break;
  }
  auto name = read_command_name(p);
  if (!name) return Err(ErrorCode::unsupported, std::string(kUnsupportedControl));
  if (auto structural = parse_structural_command(p, *name)) return std::move(*structural);
  auto entry = lookup_math_command(*name);
  if (!entry) return Err(ErrorCode::unsupported, fmt::format("{}{}", kUnsupportedCommand, *name));
  switch (entry->kind) {
    case MathCommandKind::Symbol: return math_run(entry->text, p.style);
    case MathCommandKind::OperatorName: return upright_run(*name);
    case MathCommandKind::Space: return math_run(entry->text, RunStyle{});
    case MathCommandKind::Nothing: return std::string();
  }
  return std::string();
}

Omml parse_atom(Parser& p) {
  skip_whitespace(p);
  if (p.at_end()) return Err("unexpected end of formula");
  const char c = p.peek();
  if (c == '\\') return parse_backslash(p);
  if (c == '{') {
    auto close = matching_close(p.text, p.pos, '{', '}');
    if (!close) return Err("unclosed formula group");
    const std::string_view inner = p.text.substr(p.pos + 1, *close - p.pos - 1);
    p.pos = *close + 1;
    return parse_formula(p.over(inner));
  }
  if (c == '(') {
    // A "(" that nothing closes, as in the half-open interval (0, 1], is an ordinary character.
    if (auto close = matching_close(p.text, p.pos, '(', ')')) {
      const std::string_view inner = p.text.substr(p.pos + 1, *close - p.pos - 1);
      p.pos = *close + 1;
      PAPYREL_TRY(std::string content, parse_formula(p.over(inner)));
      return delimited("(", ")", content);
    }
    ++p.pos;
    return math_run("(", p.style);
  }
  // In maths "~" is an unbreakable space, not a visible tilde.
  if (c == '~') {
    ++p.pos;
    return std::string(kSpaceRun);
  }
  const std::size_t start = p.pos;
  if (is_ascii_letter(c)) {
    while (!p.at_end() && is_ascii_letter(p.peek())) ++p.pos;
  } else if (is_ascii_digit(c) || c == '.') {
    while (!p.at_end() && (is_ascii_digit(p.peek()) || p.peek() == '.')) ++p.pos;
  } else {
    utils::next_code_point(p.text, p.pos);
  }
  return math_run(p.text.substr(start, p.pos - start), p.style);
}

}  // namespace

Result<std::string> latex_to_omml(std::string_view latex) {
  const std::string trimmed = utils::trim(latex);
  if (trimmed.empty()) return std::string(kSpaceRun);
  Context ctx;
  const Parser top{trimmed, 0, &ctx};
  if (trimmed.find("\\begin{") == std::string::npos && split_top_level(trimmed, "\\\\").size() > 1)
    return build_equation_array(top, trimmed, false);
  auto omml = parse_formula(top);
  if (!omml) return Err(omml.error().code, fmt::format("{} in formula `{}`", omml.error(), trimmed));
  if (omml->empty()) return Err("formula produced no visible content");
  return omml;
}

Result<std::string> latex_to_omml_paragraph(std::string_view latex) {
  PAPYREL_TRY(std::string content, latex_to_omml(latex));
  return fmt::format(
      "<m:oMathPara xmlns:m=\"{}\"><m:oMathParaPr><m:jc m:val=\"centerGroup\"/></m:oMathParaPr><m:oMath>{}</m:oMath>"
      "</m:oMathPara>",
      kOmmlNamespace, content);
}

}  // namespace papyrel::math

#include "commands/latex/sanitize/known_commands.h"

#include "commands/latex/sanitize/latex_scan.h"
#include "utils/regex.h"

namespace papyrel::commands::latex {

namespace {

// Commands that begin with a Greek name (alpha ... Omega), with "mu", "cdot" or "times", or with
// one of neq, leq, geq, subseteq, supseteq, approx, equiv, notin, pm and sim.
constexpr std::string_view kBuiltin[] = {
    // TeX primitives and plain macros
    "multiply", "multispan", "null", "nullfont", "number", "numexpr", "nulldelimiterspace", "leqno",
    "leqalignno", "pmatrix", "pmod", "pmb", "muskip", "muskipdef", "mutoglue", "muexpr",
    // LaTeX kernel
    "multicolumn", "multiput", "numberline", "thetable", "picture",
    // amsmath, amssymb, mathtools
    "numberwithin", "thetag", "multimap", "multlinegap", "multlinetaggap", "cdots", "cdotp", "leqq",
    "leqslant", "geqq", "geqslant", "subseteqq", "supseteqq", "approxeq", "simeq", "pitchfork",
    // packages: multirow, siunitx, pifont, tikz, bibliography styles
    "multirow", "multirowsetup", "num", "numlist", "numrange", "numproduct", "Pisymbol", "Piline", "Pifill", "pic", "etal",
    "etalchar", "multido"};

bool is_name_char(char c, bool with_at) { return is_ascii_letter(c) || (with_at && c == '@'); }

}  // namespace

bool is_builtin_known_command(std::string_view name) {
  for (auto known : kBuiltin)
    if (known == name) return true;
  return false;
}

KnownCommands::KnownCommands(std::string_view text) {
  // Only texts that define something pay for the scan.
  if (text.find("command") == std::string_view::npos && text.find("def") == std::string_view::npos &&
      text.find("\\let") == std::string_view::npos && text.find("Operator") == std::string_view::npos)
    return;
  static const utils::Regex kDefinition = utils::Regex::fixed(
      "\\\\(?:newcommand|renewcommand|providecommand|DeclareRobustCommand|DeclareMathOperator|"
      "NewDocumentCommand|RenewDocumentCommand|ProvideDocumentCommand|DeclareDocumentCommand|"
      "newrobustcmd|renewrobustcmd|providerobustcmd)\\*?\\s*\\{?\\s*\\\\([A-Za-z@]+)|"
      "\\\\(?:def|gdef|edef|xdef|let|global\\\\def|global\\\\let)\\s*\\\\([A-Za-z@]+)");
  for (const auto& m : kDefinition.find_all(text)) {
    auto name = m.group(text, 1);
    if (name.empty()) name = m.group(text, 2);
    if (!name.empty()) defined_.emplace(name);
  }
}

bool KnownCommands::contains(std::string_view name) const {
  if (name.find('@') != std::string_view::npos) return true;
  return is_builtin_known_command(name) || defined_.count(std::string(name)) > 0;
}

bool KnownCommands::keeps_longer(std::string_view text, std::size_t backslash, std::size_t matched_letters,
                                 bool with_at) const {
  std::size_t end = backslash + 1;
  while (end < text.size() && is_name_char(text[end], with_at)) ++end;
  const std::size_t length = end - backslash - 1;
  if (length <= matched_letters) return false;
  return contains(text.substr(backslash + 1, length));
}

}  // namespace papyrel::commands::latex

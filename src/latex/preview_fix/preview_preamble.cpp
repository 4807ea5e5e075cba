/*
 * Rewrites the preamble of a LaTeX document so that the preview engine can set its CJK text with
 * one known font set. fix_masked_preview_preamble runs the single rules in a fixed order: it first
 * clears competing classes, packages and font commands, then inserts the preview's package block
 * if no ctex package is left, and last evens out the remaining options. Text without CJK
 * characters takes a shorter route that keeps its class, or comes back unchanged. The rules work
 * on plain text with patterns, not on parsed LaTeX, so the exact shape of a line decides whether
 * it matches.
 */
#include "latex/preview_fix/preview_preamble.h"

#include <vector>

#include <fmt/format.h>

#include "latex/sanitize/latex_scan.h"
#include "utils/regex.h"
#include "utils/substring.h"
#include "utils/text.h"

namespace papyrel::latex {

namespace {

using utils::Regex;
using utils::RegexMatch;

// Since \s also matches line breaks, blank lines around the command go with it.
const Regex& ctex_pass_options_re() {
  static const Regex re = Regex::fixed(R"re((?m)^\s*\\PassOptionsToPackage\s*\{[^}]*\}\s*\{ctex\}\s*\n?)re");
  return re;
}

std::string remove_all(std::string_view text, const Regex& re) { return re.replace_all(text, ""); }

using utils::contains;

std::string fontset_option() { return fmt::format("fontset={}", PREVIEW_FONTSET); }

// Inserts `block` where the package block of a CJK document belongs.
std::string insert_package_block(const std::string& s, const std::string& block) {
  // Directly ahead of the document body, the block follows the packages the preamble already
  // loads. A text with a class but no body gets it on the line after the class, and a bare
  // fragment gets it at the front.
  if (auto pos = s.find("\\begin{document}"); pos != std::string::npos)
    return s.substr(0, pos) + block + s.substr(pos);
  if (auto pos = s.find("\\documentclass"); pos != std::string::npos) {
    if (auto lf = s.find('\n', pos); lf != std::string::npos) return s.substr(0, lf + 1) + block + s.substr(lf + 1);
    return s.substr(0, pos) + block + s.substr(pos);
  }
  return block + s;
}

}  // namespace

std::string preview_document_class_line() {
  return fmt::format("\\documentclass[scheme=plain,fontset={}]{{ctexart}}", PREVIEW_FONTSET);
}

std::string preview_ctex_package_line() {
  return fmt::format("\\usepackage[scheme=plain,fontset={}]{{ctex}}", PREVIEW_FONTSET);
}

bool is_cjk_text_char(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xFF00 && c <= 0xFFEF);
}

bool contains_cjk_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // In UTF-8 a byte below 0x80 is a whole character, so plain LaTeX is passed over without
    // decoding; next_code_point moves i past the others.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (is_cjk_text_char(utils::next_code_point(text, i))) return true;
  }
  return false;
}

std::string rewrite_fontset_options(std::string_view text) {
  // "macnew" and "macold" before "mac", so that each becomes the preview's font set whole.
  static constexpr std::string_view kOthers[] = {"fontset=windows", "fontset=macnew", "fontset=macold", "fontset=mac",
                                                 "fontset=ubuntu",  "fontset=adobe",  "fontset=none"};
  std::string out(text);
  const std::string target = fontset_option();
  // The replacements run one after another over the whole text, not only inside option brackets.
  // Were "mac" replaced first, "fontset=macnew" would turn into "fontset=fandolnew".
  for (auto other : kOthers)
    if (other != target) out = replace_plain(std::move(out), other, target);
  return out;
}

bool needs_cjk_setup(std::string_view text) {
  if (contains_cjk_text(text)) return true;
  if (contains(text, "\\PassOptionsToPackage") && contains(text, "{ctex}")) return true;
  // The class hints have no closing brace and so match as prefixes. A plain "{ctex}" package is
  // not among the hints; fix_masked_preview_preamble tests for it before it calls this.
  for (auto hint : {"\\setCJKmainfont", "\\setCJKsansfont", "\\setCJKmonofont", "{ctexart", "{ctexrep", "{ctexbook",
                    "{CJKutf8", "{xeCJK"})
    if (contains(text, hint)) return true;
  return false;
}

std::string drop_ctex_pass_options(std::string_view text) { return remove_all(text, ctex_pass_options_re()); }

std::string force_ctex_package_options(std::string_view text) {
  static const Regex kUsepackage = Regex::fixed(R"re(\\usepackage(\[[^\]]*\])?\{ctex\})re");
  const std::string keep_option = fontset_option();
  const std::string line = preview_ctex_package_line();
  return kUsepackage.replace_all(text, [&](std::string_view s, const RegexMatch& m) {
    // Group 1 is unset when the command has no brackets. A line that already names the preview's
    // font set keeps all its options; any other is replaced whole, so "[UTF8]" is lost along with
    // the old font set.
    if (m.groups.size() > 1 && m.groups[1] && contains(m.group(s, 1), keep_option)) return std::string(m.group(s, 0));
    return line;
  });
}

std::string drop_pingfang_font_blocks(std::string_view text) {
  static const Regex kWithFandol = Regex::fixed(
      R"re(\n\\IfFontExistsTF\{PingFang SC\}[\s\S]*?\\setCJKmainfont\{FandolSong\}[^\n]*\n(?:\s*\}%?\n)*\s*\}\n)re");
  static const Regex kBlock = Regex::fixed(R"re(\n\\IfFontExistsTF\{PingFang SC\}[\s\S]*?\n\}\n)re");
  if (!contains(text, "PingFang")) return std::string(text);
  std::string s(text);
  // This must run before kBlock, which stops at the first line holding just "}". The longer
  // pattern reaches past the nested FandolSong fallback and takes its closing braces too, where
  // kBlock alone could leave some behind.
  if (contains(s, "FandolSong")) s = kWithFandol.replace_all(s, "\n");
  return kBlock.replace_all(s, "\n");
}

std::string drop_non_fandol_cjk_fonts(std::string_view text) {
  static const Regex kSetCjkFont =
      Regex::fixed(R"re((?m)(^|\n)\\setCJK(?:main|sans|mono)font\{([^}\n]+)\}(?:\[[^\]]*\])?[^\n]*)re");
  return kSetCjkFont.replace_all(text, [](std::string_view s, const RegexMatch& m) {
    // A Fandol font keeps its line. For another, such as "\setCJKmainfont{SimSun}", everything up
    // to the line's end goes, and group 1 puts back the line break the match took from before it.
    if (m.group(s, 2).substr(0, 6) == "Fandol") return std::string(m.group(s, 0));
    return std::string(m.group(s, 1));
  });
}

std::string drop_times_font_fallback(std::string_view text) {
  // Matches only a fallback that opens with "{%" and runs to the first "}" at the start of a line.
  static const Regex kTimes = Regex::fixed(
      R"re((?s)\\IfFontExistsTF\{Times New Roman\}\{\\setmainfont\{Times New Roman\}\}\{%[\s\S]*?\n\}\s*)re");
  if (!contains(text, "IfFontExistsTF")) return std::string(text);
  return remove_all(text, kTimes);
}

std::string strip_pdftex_lines(std::string_view text) {
  // The patterns start at a line start, so a command behind "%" stays. The package patterns want
  // the name alone in its braces: "{inputenc,amsmath}" is not touched. The preamble fix does not
  // call this function.
  static const std::vector<Regex> kPatterns = [] {
    std::vector<Regex> patterns;
    for (const char* p : {
             R"re((?m)^\s*\\usepackage\s*(?:\[[^\]]*\])?\s*\{\s*inputenc\s*\}\s*\n?)re",
             R"re((?m)^\s*\\usepackage\s*(?:\[[^\]]*\])?\s*\{\s*fontenc\s*\}\s*\n?)re",
             R"re((?m)^\s*\\usepackage\s*\{\s*glyphtounicode\s*\}\s*\n?)re",
             R"re((?m)^\s*\\input\s*\{?\s*glyphtounicode\s*\}?\s*\n?)re",
             R"re((?m)^\s*\\pdfgentounicode\b.*\n?)re",
             R"re((?m)^\s*\\pdfoutput\s*=.*\n?)re",
             R"re((?m)^\s*\\RequirePDFTeX\s*\n?)re",
         })
      patterns.push_back(Regex::fixed(p));
    return patterns;
  }();
  std::string s(text);
  for (const auto& re : kPatterns) s = remove_all(s, re);
  return s;
}

std::string fix_preview_preamble(std::string_view text) { return fix_masked_preview_preamble(text, false); }

std::string fix_masked_preview_preamble(std::string_view text, bool printed_cjk) {
  // The class patterns match anywhere in the text. The package and font patterns below need a line
  // start, so a second command on a line is left to the later steps.
  static const Regex kCtexClass =
      Regex::fixed(R"re(\\documentclass(?:\[[^\]]*\])?\{ctex(?:art|rep|book|beamer|size)?\})re");
  static const Regex kArticleClass = Regex::fixed(R"re(\\documentclass(?:\[[^\]]*\])?\{article\})re");
  static const Regex kCtexLine = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{ctex\}\s*\n?)re");
  static const Regex kFontspecLine = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{fontspec\}\s*\n?)re");
  static const Regex kCjkutf8 = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{CJKutf8\}\s*$)re");
  static const Regex kCjk = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{CJK\}\s*$)re");
  static const Regex kXecjk = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{xeCJK\}\s*$)re");
  static const Regex kSetmainfont = Regex::fixed(R"re((?m)^\s*\\setmainfont\{[^}\n]+\}[^\n]*\n?)re");
  static const Regex kFandolMain =
      Regex::fixed(R"re((?m)^\s*\\setCJKmainfont\{Fandol[^}\n]*\}(?:\[[^\]]*\])?[^\n]*\n?)re");
  static const Regex kFandolSans =
      Regex::fixed(R"re((?m)^\s*\\setCJKsansfont\{Fandol[^}\n]*\}(?:\[[^\]]*\])?[^\n]*\n?)re");
  static const Regex kFandolMono =
      Regex::fixed(R"re((?m)^\s*\\setCJKmonofont\{Fandol[^}\n]*\}(?:\[[^\]]*\])?[^\n]*\n?)re");
  static const Regex kPolyglossia = Regex::fixed(R"re((?m)^\s*\\usepackage(?:\[[^\]]*\])?\{polyglossia\}\s*\n?)re");
  static const Regex kDefaultLanguage = Regex::fixed(R"re((?m)^\s*\\setdefaultlanguage\{[^}]+\}\s*\n?)re");
  static const Regex kOtherLanguages = Regex::fixed(R"re((?m)^\s*\\setotherlanguages\{[^}]+\}\s*\n?)re");

  // Masking hides the characters of verbatim text, so the caller's flag has to stand in for them;
  // once set, it makes every test below true.
  auto holds_cjk = [printed_cjk](std::string_view t) { return printed_cjk || contains_cjk_text(t); };
  if (!holds_cjk(text)) {
    std::string s;
    if (contains(text, "\\usepackage") && contains(text, "{ctex}")) {
      // Options passed ahead to ctex could bring in another font set beside the one forced here,
      // so they go first.
      s = force_ctex_package_options(drop_ctex_pass_options(text));
    } else if (needs_cjk_setup(text)) {
      s = drop_ctex_pass_options(text);
    } else {
      return std::string(text);
    }
    s = drop_non_fandol_cjk_fonts(drop_pingfang_font_blocks(s));
    // The class stays on this route, but its font set changes:
    // "\documentclass[fontset=windows]{ctexart}" ends up with "fontset=fandol".
    return rewrite_fontset_options(s);
  }

  std::string s = drop_ctex_pass_options(text);
  if (holds_cjk(s)) {
    const std::string class_line = preview_document_class_line();
    // Any ctex class, ctexbook included, becomes the preview's ctexart line. Without one only
    // article is swapped; a class such as report or beamer stays and gets its CJK support from the
    // package block.
    if (kCtexClass.is_match(s))
      s = kCtexClass.replace_all(s, class_line);
    else
      s = kArticleClass.replace_all(s, class_line);
    // Existing ctex and fontspec lines are cleared so that the block inserted further down can
    // bring them back in a known order and place.
    s = remove_all(remove_all(s, kCtexLine), kFontspecLine);
  }
  // Under XeTeX ctex loads xeCJK itself, and the CJK packages are a different mechanism for the
  // same job.
  s = remove_all(remove_all(remove_all(s, kCjkutf8), kCjk), kXecjk);
  s = drop_pingfang_font_blocks(s);
  // Tested again because a removed block may have held the last CJK characters. kSetmainfont needs
  // a line start, so the \setmainfont within the Times test's opening line is left to
  // drop_times_font_fallback.
  if (holds_cjk(s)) s = remove_all(drop_times_font_fallback(s), kSetmainfont);
  if ((contains(s, "{ctex}") || contains(s, "{ctexart")) && holds_cjk(s))
    s = remove_all(remove_all(remove_all(s, kPolyglossia), kDefaultLanguage), kOtherLanguages);
  if (!contains(s, "{ctex}")) {
    std::string block = preview_ctex_package_line() + "\n";
    if (!contains(s, "{fontspec}")) block = "\\usepackage{fontspec}\n" + block;
    s = insert_package_block(s, block);
  }
  // The inserted line already names the font set and passes unchanged. This is for a ctex package
  // that shared its line with another command and so escaped the removal above.
  s = force_ctex_package_options(s);
  s = drop_non_fandol_cjk_fonts(s);
  // ctex's Fandol font set names these fonts itself; explicit lines would only repeat it.
  if (contains(s, "fontset=fandol"))
    s = remove_all(remove_all(remove_all(s, kFandolMain), kFandolSans), kFandolMono);
  return rewrite_fontset_options(s);
}

}  // namespace papyrel::latex

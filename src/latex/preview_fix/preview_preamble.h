// The preview preamble fix. Documents reach the preview with whatever preamble their author or an
// import gave them (CJK, CJKutf8 or xeCJK packages, font commands, polyglossia, a ctex class with
// another font set, or none of these). The preview engine is XeTeX-based; on Linux CJK text is set
// with the ctex class and package in scheme "plain" with TeX Live's own Fandol fonts, which every
// installation of the TeX packages brings. These rules rewrite a preamble into that set-up and
// remove the pdfTeX-only set-up lines.
//
// Pure functions of their text: no file, no failure, no state; patterns compiled once per process.
#pragma once

#include <string>
#include <string_view>

namespace papyrel::latex {

// The CJK font set of the preview (TeX Live's Fandol fonts).
inline constexpr std::string_view PREVIEW_FONTSET = "fandol";

// "\documentclass[scheme=plain,fontset=fandol]{ctexart}"
std::string preview_document_class_line();
// "\usepackage[scheme=plain,fontset=fandol]{ctex}"
std::string preview_ctex_package_line();

// U+3000-U+303F, U+3040-U+309F, U+30A0-U+30FF, U+3400-U+4DBF, U+4E00-U+9FFF, U+AC00-U+D7AF,
// U+FF00-U+FFEF.
bool is_cjk_text_char(char32_t c);
// True at the first CJK text character.
bool contains_cjk_text(std::string_view text);

std::string fix_preview_preamble(std::string_view text);
// The same on a text whose comments and verbatim-like text are masked (protected_spans.h);
// `printed_cjk`: the masked verbatim text holds CJK characters, which the preview prints.
std::string fix_masked_preview_preamble(std::string_view text, bool printed_cjk);
std::string strip_pdftex_lines(std::string_view text);
std::string drop_times_font_fallback(std::string_view text);

// The single rules of fix_preview_preamble, exposed for tests.
std::string rewrite_fontset_options(std::string_view text);
bool needs_cjk_setup(std::string_view text);
std::string drop_ctex_pass_options(std::string_view text);
std::string force_ctex_package_options(std::string_view text);
std::string drop_pingfang_font_blocks(std::string_view text);
std::string drop_non_fandol_cjk_fonts(std::string_view text);

}  // namespace papyrel::latex

// The character passes of the sanitizer, one table per pass from the documented examples.
#include <gtest/gtest.h>

#include "latex/sanitize/char_passes.h"
#include "latex/text_case.h"

namespace papyrel::latex {
namespace {

// NEL is the bytes C2 85 and the no-break space C2 A0, so the shared lead byte cannot decide what
// goes. The explicit length 7 keeps the bytes after the NUL, and literals are split where the next
// letter would count as a hex digit.
TEST(CharPasses, StripControlChars) {
  expect_cases(strip_control_chars,
               {
                   {"empty", "", ""},
                   {"bell, form feed and NEL go", "a\x07" "b\x0C" "c\xC2\x85" "d", "abcd"},
                   {"tab, line feeds and no-break space stay", "a\tb\nc\r\nd\xC2\xA0" "e", "a\tb\nc\r\nd\xC2\xA0" "e"},
                   {"NUL, DEL and the C1 range", std::string("x\0y\x7F" "z\xC2\x9F", 7), "xyz"},
               });
}

// The variation selector EF B8 8F goes even after a heart, which itself stays. Airplane and
// envelope differ only in their last byte, 88 against 89, so a match on the first two would remove
// too much.
TEST(CharPasses, StripMailSymbols) {
  expect_cases(strip_mail_symbols,
               {
                   {"envelope with selector", "a\xE2\x9C\x89\xEF\xB8\x8F" "b", "ab"},
                   {"envelope alone", "\xE2\x9C\x89", ""},
                   {"selector after a heart", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xE2\x9D\xA4"},
                   {"airplane stays", "\xE2\x9C\x88", "\xE2\x9C\x88"},
                   {"e-mail symbol", "mail \xF0\x9F\x93\xA7 me", "mail  me"},
               });
}

// The command name ends at the first byte that is not an ASCII letter, so C3 ends it and the "o"
// of \textnormal does not. Braces that already follow are kept.
TEST(CharPasses, FixBareTextn) {
  expect_cases(fix_bare_textn, {
                                   {"before a blank", "\\textn x", "\\text{n} x"},
                                   {"at the end", "a \\textn", "a \\text{n}"},
                                   {"before a digit", "\\textn2", "\\text{n}2"},
                                   {"before braces", "\\textn{}", "\\text{n}{}"},
                                   {"before a non-ASCII letter", "\\textn\xC3\xA4", "\\text{n}\xC3\xA4"},
                                   {"textnormal stays", "\\textnormal{a}", "\\textnormal{a}"},
                                   {"two in a row", "\\textn\\textn", "\\text{n}\\text{n}"},
                               });
}

// Several code points share one command, as micro sign and Greek mu do. No blank is added, so a
// letter right after the symbol joins the command name. Without an entry the input stays
// unchanged.
TEST(CharPasses, ExpandBackslashSymbols) {
  expect_cases(expand_backslash_symbols,
               {
                   {"alpha", "\\\xCE\xB1", "\\alpha"},
                   {"micro sign", "\\\xC2\xB5", "\\mu"},
                   {"Greek mu", "\\\xCE\xBC", "\\mu"},
                   {"nothing inserted after", "\\\xCE\xB1x", "\\alphax"},
                   {"ASCII letter", "\\q", "\\q"},
                   {"omicron has no entry", "\\\xCE\xBF", "\\\xCE\xBF"},
                   {"backslash at the end", "a\\", "a\\"},
                   {"ohm sign and final sigma", "\\\xE2\x84\xA6 \\\xCF\x82", "\\Omega \\sigma"},
                   {"subseteq", "A\\\xE2\x8A\x86" "B", "A\\subseteqB"},
                   {"a symbol without backslash stays", "\xCE\xB1", "\xCE\xB1"},
               });
}

}  // namespace
}  // namespace papyrel::latex

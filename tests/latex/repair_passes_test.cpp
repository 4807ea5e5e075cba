// The repair passes, from their documented examples; an escaped dollar stays a printed dollar sign.
#include <gtest/gtest.h>

#include "latex/sanitize/repair_passes.h"
#include "latex/text_case.h"

namespace papyrel::latex {
namespace {

const std::string kComma = "\xEF\xBC\x8C";   // U+FF0C
// The comma passes act before this ideograph but not before the katakana below, so the two must
// not be swapped in the tables.
const std::string kGe = "\xE4\xB8\xAA";      // U+4E2A, a CJK ideograph
const std::string kKana = "\xE3\x82\xA2";    // U+30A2, katakana

TEST(RepairPasses, EveryPassKeepsTheEmptyText) {
  // The list compiles only while all the passes share one signature, since the loop variable takes
  // a single function pointer type.
  for (auto pass : {wrap_units_outside_math, fix_sum_superscript_subscript, split_sum_double_superscript,
                    insert_cjk_comma_after_math, close_math_before_cjk_comma, wrap_subscript_text_value})
    EXPECT_EQ(pass(""), "");
}

TEST(RepairPasses, WrapUnitsOutsideMath) {
  // The rows fix how far left the group reaches. In "5~\mathrm{kg}" the tie is crossed and the
  // number comes inside, while in "10 \mathrm{kg}" the blank ends the scan and 10 stays outside. A
  // thin space is taken in, but the 5 before it is not. An escaped dollar opens no maths, so it is
  // drawn into the group with its number.
  expect_cases(wrap_units_outside_math,
               {
                   {"number and tilde", "5~\\mathrm{kg}", "\\ensuremath{5~\\mathrm{kg}}"},
                   {"command before the number", "3\\pm0.1~\\mathrm{mm}", "\\ensuremath{3\\pm0.1~\\mathrm{mm}}"},
                   {"blank stops the scan", "10 \\mathrm{kg}", "10 \\ensuremath{\\mathrm{kg}}"},
                   {"thin space", "5\\,\\mathrm{kg}", "5\\ensuremath{\\,\\mathrm{kg}}"},
                   {"at the start", "\\mathrm{m}^{2}_{x} long", "\\ensuremath{\\mathrm{m}^{2}_{x}} long"},
                   {"compound unit", "a 5~\\mathrm{kg}~\\cdot~\\mathrm{m}^{-3} b",
                    "a \\ensuremath{5~\\mathrm{kg}~\\cdot~\\mathrm{m}^{-3}} b"},
                   {"inline maths", "$5~\\mathrm{kg}$", "$5~\\mathrm{kg}$"},
                   {"display brackets", "\\[5~\\mathrm{kg}\\]", "\\[5~\\mathrm{kg}\\]"},
                   {"existing group", "\\ensuremath{5~\\mathrm{kg}}", "\\ensuremath{5~\\mathrm{kg}}"},
                   {"graphics path", "\\includegraphics{a\\mathrm{b}.png}", "\\includegraphics{a\\mathrm{b}.png}"},
                   {"escaped dollar", "\\$5~\\mathrm{kg}", "\\ensuremath{\\$5~\\mathrm{kg}}"},
                   {"between double dollars is maths", "$$5~\\mathrm{kg}$$", "$$5~\\mathrm{kg}$$"},
                   {"unclosed brace", "x \\mathrm{abc", "x \\ensuremath{\\mathrm{}abc"},
               });
}

TEST(RepairPasses, Sums) {
  // The stray subscript moves inside the superscript only when that is a single letter: "^{N}_{j}"
  // becomes "^{N_{j}}", but "^{NM}_{j}" stays as it is.
  expect_cases(fix_sum_superscript_subscript,
               {
                   {"one letter", "\\sum_{i=1}^{N}_{j}", "\\sum_{i=1}^{N_{j}}"},
                   {"two letters stay", "\\sum_{i}^{NM}_{j}", "\\sum_{i}^{NM}_{j}"},
               });
  // TeX rejects two superscripts on one base. The first letter, n, stays as the upper limit, and
  // "W_{d}" moves out of it to carry the "^{2}".
  expect_cases(split_sum_double_superscript,
               {
                   {"lower then upper", "\\sum_{d}^{nW_{d}}^{2}", "\\sum_{d}^{n} W_{d}^{2}"},
                   {"N and w", "\\sum_{d}^{Nw_{d}}^{2}", "\\sum_{d}^{N} w_{d}^{2}"},
               });
}

TEST(RepairPasses, CjkCommas) {
  // The character after the digit decides: "$2" gets a comma only when an ideograph follows. A
  // letter, another digit, a blank, kana or the end of the text leaves it alone.
  expect_cases(insert_cjk_comma_after_math,
               {
                   {"before an ideograph", "$x=1.5$2" + kGe, "$x=1.5$" + kComma + "2" + kGe},
                   {"before a Latin letter", "$x=1.5$2a", "$x=1.5$2a"},
                   {"before a digit", "$x=1.5$23", "$x=1.5$23"},
                   {"before a blank", "$x=1.5$2 ", "$x=1.5$2 "},
                   {"before kana", "$x=1.5$2" + kKana, "$x=1.5$2" + kKana},
                   {"at the end", "$x=1.5$2", "$x=1.5$2"},
               });
  // The missing dollar goes in before the comma, so "$x=5,3" before an ideograph becomes "$x=5$",
  // a full-width comma and 3. The ASCII comma is replaced on the way.
  expect_cases(close_math_before_cjk_comma,
               {
                   {"full-width comma", "$x=5" + kComma + "3" + kGe, "$x=5$" + kComma + "3" + kGe},
                   {"ASCII comma", "$x=5,3" + kGe, "$x=5$" + kComma + "3" + kGe},
                   {"before a Latin letter", "$x=5,3a", "$x=5,3a"},
                   {"escaped dollar opens nothing", "\\$x=5" + kComma + "3" + kGe, "\\$x=5" + kComma + "3" + kGe},
               });
}

TEST(RepairPasses, SubscriptTextValue) {
  const std::string wei = "\xE4\xB8\xBA";  // U+4E3A
  // The escaped dollar at the end is read as a closing one that went wrong: it becomes a plain
  // dollar, and an opening one is placed before "d_". This happens for the unit "m" but not for
  // "nm".
  expect_cases(wrap_subscript_text_value,
               {
                   {"one unit letter", wei + "d_{\\text{p}}=2.5m\\$", wei + "$d_{\\text{p}}=2.5m$"},
                   {"two unit letters", wei + "d_{\\text{p}}=2.5nm\\$", wei + "d_{\\text{p}}=2.5nm\\$"},
                   // In maths the subscript is valid and its escaped dollar a printed dollar sign.
                   {"inside maths", "$a+d_{\\text{p}}=2.5m\\$ + b$", "$a+d_{\\text{p}}=2.5m\\$ + b$"},
               });
}

}  // namespace
}  // namespace papyrel::latex

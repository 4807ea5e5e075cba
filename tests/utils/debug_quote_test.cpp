/*
 * Compares debug_quote with a table of expected results: quotes, backslashes and control
 * characters are escaped, printable non-ASCII text stays as it is, and a malformed byte becomes
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include "utils/text.h"

namespace papyrel::utils {
namespace {

TEST(DebugQuote, EscapesWhatWouldBreakALogLine) {
  // The NUL case gives its length, since a plain literal would be cut at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"/home/u/My Papers/a.pdf", R"("/home/u/My Papers/a.pdf")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[31m\x7f", R"("\u{1b}[31m\u{7f}")"},
      {"next\xC2\x85line \xC3\xA9 \xE2\x80\x94", "\"next\\u{85}line \xC3\xA9 \xE2\x80\x94\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted);
}

}  // namespace
}  // namespace papyrel::utils

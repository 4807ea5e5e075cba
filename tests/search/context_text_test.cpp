#include "vector_db/search/context_text.h"

#include <gtest/gtest.h>

namespace papyrel::vector_db::search {
namespace {

TEST(ContextText, Table) {
  struct Case {
    std::string text;
    std::uint64_t start, end, before, after;
    std::string want_before, want_span, want_after;
  } cases[] = {
      {"alpha beta gamma", 6, 10, 3, 3, "pha ", "beta", " gam"},
      {"alpha beta gamma", 6, 10, 0, 0, "", "beta", ""},
      {"abc defgh", 3, 9, 5, 5, "", " defgh", ""},     // 3 visible before: empty, not shorter
      {"abc defgh", 0, 6, 5, 5, "", "abc de", "fgh"},  // the text ends first: the rest
      {"abc \n  \n", 0, 3, 5, 5, "", "abc", " \n  \n"},  // only spaces/line feeds after
      {"abc", 1, 100, 1, 5, "a", "bc", ""},             // clamped to the text
      {"abcdef", 4, 2, 2, 2, "cd", "", "cd"},           // start > end: empty middle
      {"x\ty z", 3, 4, 2, 5, "\ty", " ", "z"},          // a tab is visible
  };
  for (const auto& c : cases) {
    auto t = context_triple_of_text(c.text, c.start, c.end, c.before, c.after);
    EXPECT_EQ(t.before, c.want_before) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(t.span, c.want_span) << c.text << " " << c.start << ".." << c.end;
    EXPECT_EQ(t.after, c.want_after) << c.text << " " << c.start << ".." << c.end;
  }
}

TEST(ContextText, OffsetsInsideACharacterMoveBack) {
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c";  // a é b € c
  auto t = context_triple_of_text(text, 2, 5, 1, 1);          // 2 is inside é, 5 inside €
  EXPECT_EQ(t.before, "a");
  EXPECT_EQ(t.span, "\xC3\xA9" "b");
  EXPECT_EQ(t.after, "\xE2\x82\xAC");
}

}  // namespace
}  // namespace papyrel::vector_db::search

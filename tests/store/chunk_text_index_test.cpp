// The text index keeps each chunk's forms as the keyword test and the hit refinement make them:
// the collapsed content inside the collapsed context-combined text, and for a chunk with a context
// the lower-cased context text of the hybrid score.
#include <gtest/gtest.h>

#include "utils/text.h"
#include "store/chunk_text_index.h"
#include "store/search/keyword_query.h"

namespace papyrel::store {
namespace {

TEST(ChunkTextIndex, FormsAreTheKeywordTestsForms) {
  struct Case {
    std::string content;
    std::optional<std::string> before, after;
  };
  const std::vector<Case> cases = {
      {"Plain  Text\nover two LINES", std::nullopt, std::nullopt},
      {"The Middle", std::string("  Context\tBEFORE "), std::nullopt},
      {"The Middle", std::nullopt, std::string("context AFTER")},
      {"ΟΔΟΣ and more", std::string("Σ ends ΟΔΟΣ"), std::string("ΣΟΦΙΑ starts")},  // final sigma at the joins
      {" \n ", std::string("only context"), std::string("around blank")},             // blank content
      {"", std::string(""), std::string(" ")},                                         // empty everything
  };
  ChunkMap chunks;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    VectorChunk c;
    c.id = "c" + std::to_string(k);
    c.content = cases[k].content;
    c.context_before = cases[k].before;
    c.context_after = cases[k].after;
    chunks.emplace(c.id, c);
  }
  const ChunkTextIndex index = build_chunk_text_index(chunks);
  ASSERT_EQ(index.entries.size(), cases.size());
  std::size_t with_context = 0;
  for (const auto& e : index.entries) {
    const VectorChunk& c = *e.chunk;
    SCOPED_TRACE(c.id);
    const search::ChunkMatchText made(c);
    EXPECT_EQ(index.lower_of(e), made.content_lower());
    EXPECT_EQ(index.norm_of(e), made.content_norm());
    EXPECT_EQ(index.combined_of(e), made.combined_norm());
    // The collapsed content lies inside the combined text.
    EXPECT_GE(e.norm_begin, e.combined_begin);
    EXPECT_LE(e.norm_end, e.combined_end);
    if (c.context_before || c.context_after) {
      ++with_context;
      const std::string raw = c.context_before.value_or("") + " " + c.content + " " + c.context_after.value_or("");
      EXPECT_EQ(index.context_of(e), utils::to_lower(raw));
    } else {
      EXPECT_TRUE(index.context_of(e).empty());
      EXPECT_EQ(index.combined_of(e), " " + std::string(index.norm_of(e)) + " ");
    }
  }
  EXPECT_EQ(index.with_context.size(), with_context);
}

}  // namespace
}  // namespace papyrel::store

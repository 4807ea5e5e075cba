// The context triple of a span of a document's full text: a few visible characters before it, the
// span, and a few visible characters after it. Line feeds and spaces met on the way are included
// but not counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace papyrel::store::search {

struct ContextTriple {
  std::string before;
  std::string span;
  std::string after;
};

// Offsets are byte offsets; each is clamped to the text and moved back to the start of the
// character it falls in. Fewer than `before` visible characters before the span give an empty
// before text; the after text runs to the end of the text when it ends first.
ContextTriple context_triple_of_text(std::string_view text, std::uint64_t start, std::uint64_t end,
                                     std::uint64_t before, std::uint64_t after);

}  // namespace papyrel::store::search

// Table rows for the LaTeX text passes: an input, the expected output and a short name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace papyrel::latex {

struct TextCase {
  std::string name;
  std::string input;
  std::string expected;
};

inline void expect_cases(const std::function<std::string(std::string_view)>& pass, const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    EXPECT_EQ(pass(c.input), c.expected);
  }
}

}  // namespace papyrel::latex

// The standard tools the tests compare our output with, run without a shell (a path holding a
// quote or a space is passed as it is).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::testing {

// pdftotext's UTF-8 text of pages `first_page` to `last_page` (1-based; 0 and 0: every page), or
// nothing when the tool is missing, fails or runs over two minutes.
std::optional<std::string> pdftotext(const std::filesystem::path& pdf, int first_page = 0, int last_page = 0);

}  // namespace papyrel::testing

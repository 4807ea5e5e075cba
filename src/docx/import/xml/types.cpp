#include "docx/import/xml/types.h"

#include <algorithm>

namespace papyrel::commands::docx_read {

void push_warning_unique(DocxWarnings& warnings, std::string_view text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.emplace_back(text);
}

}  // namespace papyrel::commands::docx_read

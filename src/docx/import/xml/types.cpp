#include "docx/import/xml/types.h"

#include <algorithm>

namespace papyrel::docx {

void push_warning_unique(DocxWarnings& warnings, std::string_view text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.emplace_back(text);
}

}  // namespace papyrel::docx

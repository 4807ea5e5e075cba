/*
 * Words the run-limit warning and appends warnings without repeats, comparing whole strings in a
 * linear search that leaves the list's order alone.
 */
#include "docx/import/xml/types.h"

#include <algorithm>

#include <fmt/format.h>

namespace papyrel::docx {

std::string docx_runs_truncated_warning() {
  return fmt::format("Document truncated after {} runs (limit {}).", MAX_DOCX_DOCUMENT_RUNS, MAX_DOCX_DOCUMENT_RUNS);
}

void push_warning_unique(DocxWarnings& warnings, std::string_view text) {
  if (std::find(warnings.begin(), warnings.end(), text) == warnings.end()) warnings.emplace_back(text);
}

}  // namespace papyrel::docx

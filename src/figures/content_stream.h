// A reader of PDF page content: the decoded bytes of a page's content streams cut into operations
// (operator name and operand objects) in drawing order. Inline images are skipped whole; bytes that
// make no token are passed over, so damaged content yields the operations that can be read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "figures/pdf_objects.h"

namespace papyrel::figures {

using figures::PdfObject;

struct ContentOperation {
  std::string op;
  std::vector<PdfObject> operands;
};

// Calls `visit` for every operation in order. An operation keeps at most its last 64 operands, an
// array or dictionary at most 65,536 entries.
void for_each_content_operation(std::string_view content, const std::function<void(const ContentOperation&)>& visit);
// The same until `visit` answers false.
void for_each_content_operation_while(std::string_view content,
                                      const std::function<bool(const ContentOperation&)>& visit);

std::vector<ContentOperation> parse_content_operations(std::string_view content);

}  // namespace papyrel::figures

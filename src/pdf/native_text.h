// The native text layer: every page's characters read through the engine binding, converted to page
// fractions (y downward from the top edge) and assembled into a StructuredPage; pages whose
// assembled text is poor fall back to the engine's plain page text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pdf/render/pdfium_binding.h"
#include "pdf/structured_page.h"
#include "utils/result.h"

namespace papyrel::pdf {

// One text-layer character as read from the engine, positions in page fractions.
struct PageChar {
  char32_t ch = 0;
  std::int32_t index = 0;
  double x0 = 0.0, x1 = 0.0;
  double y0 = 0.0, y1 = 0.0;
  double height = 0.0;
  double cx = 0.0, cy = 0.0;
  std::string font_name;
  float font_size = 0.0f;
};

// Errors: "pdfium load: {}", "pdfium page {}: {}", "pdfium page text {}: {}", and "PDF page {}
// needs more memory than allowed" once a page of the job is past its memory limits.
Result<std::vector<StructuredPage>> extract_native_pdfium_pages(const PdfiumBinding& pdfium, const std::string& path);
// The same pages reduced to their number, size, text, source and quality score (what the page texts
// and the engine rule need): trees and characters are dropped as soon as each page is assembled.
Result<std::vector<StructuredPage>> extract_native_page_texts(const PdfiumBinding& pdfium, const std::string& path);

std::vector<PageChar> read_page_chars(const PdfiumTextPage& text_page, float width, float height);
std::optional<PageChar> filter_upright_char(const PdfiumTextPage& text_page, int index, float width, float height);
std::vector<TextChar> to_text_chars(const std::vector<PageChar>& chars);
std::vector<TextChar> to_text_chars(std::vector<PageChar>&& chars);  // moves the font names

// The engine's character box turned into page fractions.
PageChar page_char_from_box(char32_t ch, std::int32_t index, const PdfiumCharBox& box, float width, float height);
// The font size as the text-layer reader computes it: size × the matrix's vertical scale.
float char_font_size(const PdfiumTextPage& text_page, int index);
// The font name, empty when the engine gives none or it is not valid UTF-8.
std::string char_font_name(const PdfiumTextPage& text_page, int index);

}  // namespace papyrel::pdf

// The entry functions of the fuzz targets. Each takes one input, runs it through one parser of
// outside data and returns 0; a fault shows as a crash or a sanitizer report. The libFuzzer build
// (scripts/fuzz.sh) wraps each in its own program, and the normal test suite links them all to
// replay the inputs kept under tests/fixtures/fuzz/<target>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace papyrel::fuzz {

using FuzzEntry = int (*)(const std::uint8_t* data, std::size_t size);

int fuzz_serve_line(const std::uint8_t* data, std::size_t size);
int fuzz_docx_reader(const std::uint8_t* data, std::size_t size);
int fuzz_omml_to_latex(const std::uint8_t* data, std::size_t size);
int fuzz_mathml_to_latex(const std::uint8_t* data, std::size_t size);
int fuzz_latex_omml(const std::uint8_t* data, std::size_t size);
int fuzz_latex_sanitize(const std::uint8_t* data, std::size_t size);
int fuzz_latex_repair(const std::uint8_t* data, std::size_t size);
int fuzz_image_decode(const std::uint8_t* data, std::size_t size);
int fuzz_url_parse(const std::uint8_t* data, std::size_t size);
int fuzz_sse_stream(const std::uint8_t* data, std::size_t size);
int fuzz_efetch_xml(const std::uint8_t* data, std::size_t size);
int fuzz_openalex_json(const std::uint8_t* data, std::size_t size);
int fuzz_info_json(const std::uint8_t* data, std::size_t size);
int fuzz_keyword_query(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  std::string_view name;
  FuzzEntry entry;
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"fuzz_serve_line", fuzz_serve_line},
    {"fuzz_docx_reader", fuzz_docx_reader},
    {"fuzz_omml_to_latex", fuzz_omml_to_latex},
    {"fuzz_mathml_to_latex", fuzz_mathml_to_latex},
    {"fuzz_latex_omml", fuzz_latex_omml},
    {"fuzz_latex_sanitize", fuzz_latex_sanitize},
    {"fuzz_latex_repair", fuzz_latex_repair},
    {"fuzz_image_decode", fuzz_image_decode},
    {"fuzz_url_parse", fuzz_url_parse},
    {"fuzz_sse_stream", fuzz_sse_stream},
    {"fuzz_efetch_xml", fuzz_efetch_xml},
    {"fuzz_openalex_json", fuzz_openalex_json},
    {"fuzz_info_json", fuzz_info_json},
    {"fuzz_keyword_query", fuzz_keyword_query},
};

// The input as text (the targets whose parsers take text).
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace papyrel::fuzz

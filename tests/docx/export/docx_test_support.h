// Helpers shared by the DOCX export tests: blocks from JSON text, image fixtures, reading a
// package back, and running the standard tools (xmllint, pandoc, LibreOffice) on what we wrote.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "docx/block_model.h"
#include "docx/export/images.h"

namespace papyrel::docx::testing {

DocxExportRun text_run(std::string text);
DocxExportRun math_run(std::string latex, bool display);

// Blocks read from JSON text; fails the test when the text does not read.
std::vector<DocxExportBlock> blocks_from(std::string_view json_text);

// What lies between <w:body> and the section properties of a main document part.
std::string body_xml(const std::string& document_xml);

// Gradient images of the given size.
std::string make_png(std::uint32_t width, std::uint32_t height);
std::string make_jpeg(std::uint32_t width, std::uint32_t height);

// Every entry of a ZIP archive by name.
std::map<std::string, std::string> unzip_parts(std::string_view zip_bytes);

// A resolver over one folder of assets and one document id.
DocxAssetResolver folder_resolver(std::filesystem::path folder, std::string document_id);

struct ToolResult {
  int exit_code = -1;
  std::string out;  // standard output (standard error is kept apart)
};
// Runs a shell command line; arguments must already be quoted.
ToolResult run_tool(const std::string& command_line);
bool have_tool(const std::string& name);
std::string shell_quote(const std::string& text);

// xmllint --noout on every XML part of the package; returns the names of the parts it refused.
std::vector<std::string> malformed_xml_parts(std::string_view zip_bytes);

// A minimal Word package (content types, relationships, main part) whose body is `body`; the
// main part declares the `w` and `m` prefixes.
std::string word_package_with_body(const std::string& body);

// TeX in a form where equivalent TeX is equal: the same tokens once spacing commands, white
// space, the sizing of \left and \right and braces that only group are gone, single-token
// arguments lose their braces, and the delimited matrix environments are spelled as a matrix
// between delimiters.
std::string equivalent_tex(std::string tex);

// The document as pandoc reads it, in pandoc's JSON form.
nlohmann::json pandoc_read_docx(const std::filesystem::path& docx);

// Collects the pandoc JSON elements of one type ("Header", "Math", "Link", "Image", ...) anywhere
// in the tree.
std::vector<nlohmann::json> pandoc_elements(const nlohmann::json& tree, const std::string& type);

// Makes `folder` refuse new files for as long as it lives (permission bits, and for a user whom
// those do not stop, such as root, the immutable flag); active() is false when neither works here.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  bool active() const { return active_; }

 private:
  std::filesystem::path folder_;
  bool active_ = false;
  bool immutable_ = false;
};

// Plain text of a list of pandoc inlines.
std::string pandoc_inline_text(const nlohmann::json& inlines);

}  // namespace papyrel::docx::testing

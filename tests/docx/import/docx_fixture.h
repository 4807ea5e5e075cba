// Word packages for tests: ZIP archives written with libzip (optionally with an encrypted entry),
// archives written byte by byte whose directory may declare sizes that do not match the data (for
// oversized entries and ZIP bombs), `word/document.xml` texts around a body in the Transitional or
// Strict namespaces, and an in-memory asset store for imported pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/import/read.h"

namespace papyrel::docx {

struct ZipPart {
  std::string name;
  std::string data;
  bool encrypted = false;  // traditional PKWARE encryption with a password the reader does not know
};
void write_zip(const std::filesystem::path& path, const std::vector<ZipPart>& parts);

// One entry of a hand-made archive: `payload` is stored as given (already deflated when `deflated`);
// the directory declares `declared_size` as the uncompressed size and `crc` as its checksum.
struct RawZipEntry {
  std::string name;
  std::string payload;
  bool deflated = false;
  std::uint64_t declared_size = 0;
  std::uint32_t crc = 0;
};
void write_raw_zip(const std::filesystem::path& path, const std::vector<RawZipEntry>& entries);
// An honest entry: deflated data with its true size and checksum.
RawZipEntry raw_entry(std::string name, std::string_view data);

// `word/document.xml` holding `body_xml` inside `w:body`, with the usual namespace prefixes
// (w, m, r, wp, a, pic, mc, v, w14) declared; `strict` uses the Strict WordprocessingML and Office Math
// namespaces.
std::string word_document(std::string_view body_xml, bool strict = false);
// `word/styles.xml` from pairs of style id and style name.
std::string word_styles(const std::vector<std::pair<std::string, std::string>>& styles);
// `word/_rels/document.xml.rels` from (id, type suffix, target): the type suffix "image" or
// "hyperlink" is appended to the relationship namespace.
std::string word_relationships(const std::vector<std::tuple<std::string, std::string, std::string>>& rels);

struct DocxSpec {
  std::string body;  // the inner XML of w:body
  bool strict = false;
  std::optional<std::string> styles, numbering, footnotes, endnotes, relationships, core;
  std::vector<ZipPart> extra;
};
std::filesystem::path write_docx(const std::filesystem::path& path, const DocxSpec& spec);

// A paragraph of plain text runs.
std::string para(std::string_view text, std::string_view properties = "");

// Imported pictures kept in memory: file name -> bytes, in the order stored.
struct MemoryAssets {
  std::vector<std::pair<std::string, std::string>> stored;
  bool refuse = false;  // answer an error instead of storing
  DocxAssetSaver saver();
};

// Blocks as short texts for comparisons: "p: text", "p(Title)[center]: ...", "h2: ...",
// "ul: a ; b", "ol: ...", "img: assets/x.png \"caption\"", "table1: a | b / c | d" (header rows after
// "table"). Runs are separated by "|"; an inline equation reads "$latex$", a display one "$$latex$$";
// bold "**t**", italic "_t_", superscript "^(t)", subscript "_(t)", links "[t](url)" and "[t](#anchor)".
std::string summarize_runs(const std::vector<DocxExportRun>& runs);
std::string summarize(const DocxExportBlock& block);
std::vector<std::string> summarize(const std::vector<DocxExportBlock>& blocks);

// A 1x1 PNG picture.
std::string tiny_png();

// The standard output of a shell command (its exit status is not looked at).
std::string run_command(const std::string& command);
bool have_pandoc();

// A Word file that pandoc makes in `dir` from `markdown`, which may show the 1x1 PNG "dot.png"
// placed beside it: "paper.docx" in `dir`, or pandoc's complaint.
Result<std::filesystem::path> pandoc_word_file(const std::filesystem::path& dir, std::string_view markdown);

}  // namespace papyrel::docx

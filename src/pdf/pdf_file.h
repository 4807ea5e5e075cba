// A PDF file read in pieces, never whole: the "%%EOF" cut found from the end of the file, the
// encryption probe, and a copy of the file's head for an engine that reads only files. A file of
// gigabytes (a valid PDF followed by a gigabyte of anything) costs a few pieces of memory here, and
// the engines read the file through their own streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"
#include "utils/temp_folder.h"

struct fz_context;
struct fz_stream;

namespace papyrel::pdf {

// An engine stream over the file's first `length` bytes (all of it without one), read in pieces
// and seekable, for the engine to load a document from. Only a regular file is opened (a FIFO or a
// device never is). Raises the engine's error when the file cannot be opened; call it inside the
// engine's error block.
fz_stream* open_pdf_file_stream(fz_context* ctx, const std::string& path,
                                std::optional<std::uint64_t> length = std::nullopt);

// The bytes read at a time.
inline constexpr std::size_t kPdfFilePiece = std::size_t{64} << 10;

// truncate_after_last_eof (plain_text.h) applied to the file's bytes, read from the end in pieces.
// Nothing when no cut applies or the file cannot be read.
std::optional<std::uint64_t> eof_cut_of_file(const std::string& path);

// The "%%EOF" cut of a file whose bytes after it outweigh those before it (a PDF followed by a
// gigabyte of anything): the engines read such a file up to the cut first, since reading the whole
// would make them search all of its tail for objects. Nothing for any other file, or when the tail
// holds an object.
std::optional<std::uint64_t> outweighing_tail_cut(const std::string& path);

// bytes_look_encrypted (pdf_document.h) of the file's bytes, read in pieces. False when the file
// cannot be read.
bool file_looks_encrypted(const std::string& path);

// The first `length` bytes of a file, copied in pieces into a private temporary folder, for an
// engine that opens files by name only. Removed with the object.
class PdfFileHead {
 public:
  static Result<PdfFileHead> copy(const std::string& path, std::uint64_t length);
  const std::string& path() const { return path_; }

 private:
  PdfFileHead(utils::ScopedTempFolder folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  utils::ScopedTempFolder folder_;
  std::string path_;
};

// Where the last `needle` starts within the first `end` bytes of the open file, searched from
// `end` backwards in pieces; nothing when it does not occur (or a read fails).
std::optional<std::uint64_t> find_last_in_file(int fd, std::string_view needle, std::uint64_t end);
// Whether `needle` occurs within bytes [from, to) of the open file, read in pieces.
bool file_range_contains(int fd, std::string_view needle, std::uint64_t from, std::uint64_t to);

}  // namespace papyrel::pdf

// The DOCX package as a ZIP archive (libzip underneath), read-only and with size caps: the sum of
// the declared uncompressed sizes is checked before any part is read, an entry declared larger
// than its cap is refused, every read stops at the entry's declared size (an entry whose data runs
// on, a ZIP bomb that lies about its sizes, is an error for that entry, as is a CRC mismatch), and
// the bytes really inflated over the whole package are capped as well.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

struct zip;

namespace papyrel::docx {

// The sum of the declared uncompressed sizes of all entries may not exceed this.
inline constexpr std::uint64_t MAX_DOCX_ARCHIVE_BYTES = 104857600;

class DocxArchive {
 public:
  // Opens the file and reads the ZIP directory. Errors: "Not a regular file: {path}" (a folder,
  // FIFO, socket or device, never opened), "Failed to open file: {}" (the system's text), "Not a
  // valid DOCX zip: {}" (the ZIP reader's text).
  static Result<DocxArchive> open(const std::string& path);

  // Opens every entry in index order ("zip entry: {}" for the first one that cannot be opened for
  // reading, an encrypted one for example) and adds up the declared sizes ("DOCX archive is too
  // large" above MAX_DOCX_ARCHIVE_BYTES).
  Status check_size() const;

  // The bytes of an entry, found by its exact name, exactly its declared size. Errors: "missing
  // {name}" (absent or not openable), "{name} too large" (declared size above `cap`), "DOCX archive
  // is too large" (the package's inflated bytes would pass MAX_DOCX_ARCHIVE_BYTES), "read {name}:
  // {}" (the ZIP reader's text, a CRC mismatch among them; "data runs past its declared size";
  // "data ends before its declared size").
  Result<std::string> read_bytes(std::string_view name, std::uint64_t cap) const;

  // `read_bytes`, then the bytes must be UTF-8: "{name} not valid UTF-8: {}".
  Result<std::string> read_part(std::string_view name, std::uint64_t cap) const;

  // The names of all entries in index order.
  std::vector<std::string> entry_names() const;

 private:
  struct Closer {
    void operator()(struct zip* archive) const;
  };
  DocxArchive(struct zip* archive, std::shared_ptr<std::atomic<std::uint64_t>> inflated)
      : archive_(archive), inflated_(std::move(inflated)) {}
  std::unique_ptr<struct zip, Closer> archive_;
  std::shared_ptr<std::atomic<std::uint64_t>> inflated_;  // bytes inflated so far by all reads
};

// Checks that `bytes` are UTF-8; the error names the first bad byte ("invalid UTF-8 sequence at
// byte 17").
Status check_utf8(std::string_view bytes);

}  // namespace papyrel::docx

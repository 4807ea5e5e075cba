/*
 * Opens a DOCX file as a read-only zip through libzip and reads its entries into strings under
 * size limits. open() yields the DocxArchive that owns the zip handle, and the other methods work
 * on that handle. check_size() adds up the entry sizes against one limit for the whole archive,
 * while read_bytes() holds a single entry to the cap its caller gives. read_part() is read_bytes()
 * followed by check_utf8(), so a caller that wants raw bytes uses the former directly. Failures
 * come back as error results with a text.
 */
#include "commands/docx_read/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zip.h>

#include "utils/text.h"

namespace papyrel::commands::docx_read {

namespace {

std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

}  // namespace

// zip_discard closes the archive without writing anything back, unlike zip_close.
void DocxArchive::Closer::operator()(struct zip* archive) const { zip_discard(archive); }

Result<DocxArchive> DocxArchive::open(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Errf("Failed to open file: {}", std::strerror(errno));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    // Until the source exists the FILE is still ours to close; once created, the source owns it
    // and closes it.
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Errf("Not a valid DOCX zip: {}", text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive, so it is freed on this path only.
    zip_source_free(source);
    // The text is copied first because zip_error_fini may free the string that zip_error_strerror
    // returned.
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Errf("Not a valid DOCX zip: {}", text);
  }
  zip_error_fini(&error);
  return DocxArchive(archive);
}

Status DocxArchive::check_size() const {
  zip_t* archive = archive_.get();
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    EntryFile entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0));
    if (!entry) return Errf("zip entry: {}", archive_error_text(archive));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0)
      return Errf("zip entry: {}", archive_error_text(archive));
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // total never exceeds the limit, so this subtraction cannot wrap, whereas total + size could.
    // With a limit of 100 and a total of 90, a size of 10 passes and 11 is refused.
    if (size > MAX_DOCX_ARCHIVE_BYTES - total) return Err("DOCX archive is too large");
    total += size;
  }
  return Ok();
}

Result<std::string> DocxArchive::read_bytes(std::string_view name, std::uint64_t cap) const {
  zip_t* archive = archive_.get();
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive, key.c_str(), 0);
  if (index < 0) return Errf("missing {}", name);
  EntryFile entry(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return Errf("missing {}", name);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &st) != 0) return Errf("missing {}", name);
  const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  if (declared > cap) return Errf("{} too large", name);

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(declared));
  std::uint64_t filled = 0;
  // With a declared size of 10 and a cap of 100, the first reads fill the 10 bytes in place, then
  // a probe of up to 90 bytes looks for more; a read of 0 ends the loop.
  while (filled < cap) {
    char* target = bytes.data() + filled;
    std::uint64_t room = bytes.size() - filled;
    char probe[4096];
    if (room == 0) {
      // Past the declared size: look for the end in a small buffer; data that runs on grows the
      // text, never beyond the cap.
      target = probe;
      room = std::min<std::uint64_t>(sizeof probe, cap - filled);
    }
    const zip_int64_t n = zip_fread(entry.get(), target, room);
    if (n < 0) return Errf("read {}: {}", name, zip_error_strerror(zip_file_get_error(entry.get())));
    if (n == 0) break;
    if (target == probe) {
      // Capacity at least doubles or gains 64 KiB, whichever is more, so small probes do not
      // reallocate each time.
      if (bytes.capacity() < filled + static_cast<std::uint64_t>(n))
        bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(filled * 2, filled + 65536))));
      bytes.append(probe, static_cast<std::size_t>(n));
    }
    filled += static_cast<std::uint64_t>(n);
  }
  // Cuts the zero bytes left at the end when the entry held less than its declared size.
  bytes.resize(static_cast<std::size_t>(filled));
  return bytes;
}

Result<std::string> DocxArchive::read_part(std::string_view name, std::uint64_t cap) const {
  PAPYREL_TRY(auto bytes, read_bytes(name, cap));
  if (auto valid = check_utf8(bytes); !valid) return Errf("{} not valid UTF-8: {}", name, valid.error());
  return bytes;
}

std::vector<std::string> DocxArchive::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i)
    if (const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  return names;
}

// Steps through the text one code point at a time, next_code_point moving i forward, and reports
// the offset where the first bad sequence starts. Empty input passes.
Status check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // The decoder answers U+FFFD for a bad sequence; only its own three bytes stand for U+FFFD itself.
    if (utils::next_code_point(bytes, i) == 0xFFFD && bytes.substr(start, i - start) != "\xEF\xBF\xBD")
      return Errf("invalid UTF-8 sequence at byte {}", start);
  }
  return Ok();
}

}  // namespace papyrel::commands::docx_read

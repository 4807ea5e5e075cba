#include "docx/import/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::docx {

namespace {

std::string archive_error_text(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;

}  // namespace

void DocxArchive::Closer::operator()(struct zip* archive) const { zip_discard(archive); }

Result<DocxArchive> DocxArchive::open(const std::string& path) {
  // A FIFO or device is refused before it is opened (a FIFO would wait for a writer, a device
  // would never end); O_NONBLOCK keeps the open from waiting should the name change in between.
  PAPYREL_CHECK(utils::check_regular_file(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Errf("Failed to open file: {}", std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errf("Not a regular file: {}", path);
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return Errf("Failed to open file: {}", std::strerror(err));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
  if (!source) {
    std::fclose(file);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Errf("Not a valid DOCX zip: {}", text);
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Errf("Not a valid DOCX zip: {}", text);
  }
  zip_error_fini(&error);
  return DocxArchive(archive, std::make_shared<std::atomic<std::uint64_t>>(0));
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

  // Every read stops at the declared size: an entry whose data runs past it, or whose CRC does
  // not match, is an error for that entry. What the package really inflates is counted too, so
  // entries read more than once cannot add up past the archive's limit either.
  if (declared > MAX_DOCX_ARCHIVE_BYTES - std::min(MAX_DOCX_ARCHIVE_BYTES, inflated_->load()))
    return Err("DOCX archive is too large");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(declared));
  std::uint64_t filled = 0;
  while (filled < declared) {
    const zip_int64_t n = zip_fread(entry.get(), bytes.data() + filled, declared - filled);
    if (n < 0) return Errf("read {}: {}", name, zip_error_strerror(zip_file_get_error(entry.get())));
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  inflated_->fetch_add(filled);
  if (filled < declared) return Errf("read {}: data ends before its declared size", name);
  // One more read finds the end of the data, where the CRC is checked.
  char probe[1];
  const zip_int64_t more = zip_fread(entry.get(), probe, sizeof probe);
  if (more < 0) return Errf("read {}: {}", name, zip_error_strerror(zip_file_get_error(entry.get())));
  if (more > 0) return Errf("read {}: data runs past its declared size", name);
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

Status check_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // The decoder answers U+FFFD for a bad sequence; only its own three bytes stand for U+FFFD itself.
    if (utils::next_code_point(bytes, i) == 0xFFFD && bytes.substr(start, i - start) != "\xEF\xBF\xBD")
      return Errf("invalid UTF-8 sequence at byte {}", start);
  }
  return Ok();
}

}  // namespace papyrel::docx

// Replaces a whole file so that readers see the old or the new content, never a half-written one.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/result.h"

namespace papyrel::utils {

// Writes a temporary sibling (unique per call, so two writers in one folder never share it),
// syncs it, renames it over `path` and syncs the folder. Errors: "Invalid path (no parent): {}",
// "Create dir {}: {}", "Create temp file {}: {}", "Write temp file {}: {}",
// "Sync temp file {}: {}", "Rename {} -> {}: {}".
Status write_file_atomic(const std::filesystem::path& path, std::string_view content);

// The same, telling the caller which step failed: creating the temporary file (the last three
// errors above are writing it) — for callers whose messages tell the two apart.
enum class AtomicWriteStep { Create, Write };
Status write_file_atomic(const std::filesystem::path& path, std::string_view content, AtomicWriteStep& failed_step);

// The first half of write_file_atomic: the content written whole to a temporary sibling and
// synced, not yet in place. commit() renames it over the target (and syncs the folder); a
// PreparedFile dropped uncommitted removes its temporary file. A change that must touch a file and
// something else as one (a store and the library's files) prepares the file first, so that a full
// disk or a folder it may not write fails the change before anything of it is done.
class PreparedFile {
 public:
  // Errors as write_file_atomic's, without the rename's.
  static Result<PreparedFile> prepare(const std::filesystem::path& path, std::string_view content,
                                      AtomicWriteStep* failed_step = nullptr);
  PreparedFile(PreparedFile&& other) noexcept;
  PreparedFile& operator=(PreparedFile&& other) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  // "Rename {} -> {}: {}".
  Status commit();
  const std::filesystem::path& target() const { return path_; }

 private:
  PreparedFile(std::filesystem::path path, std::filesystem::path temp) : path_(std::move(path)), temp_(std::move(temp)) {}
  void discard();
  std::filesystem::path path_;
  std::filesystem::path temp_;  // empty once committed or discarded
};

// Puts a finished temporary file (made under temp_path_for's name) at `path` only where no entry
// is: false when one is there already (a file another process made meanwhile), and the temporary
// file is removed either way. "Rename {} -> {}: {}" on any other failure.
Result<bool> place_new_file(const std::filesystem::path& temp, const std::filesystem::path& path);

// The temporary name's shape: the last extension replaced by "tmp" (config.json -> config.tmp)
// plus a per-call suffix before it (config.<pid>-<n>.tmp).
std::filesystem::path temp_path_for(const std::filesystem::path& path);

// Removes the temporary siblings that interrupted writes left in `folder` (not below it): regular
// files named like temp_path_for's names, last modified more than `min_age` ago. Returns how many
// it removed; a folder it cannot read removes nothing.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder, std::chrono::seconds min_age);

}  // namespace papyrel::utils

// Library names and paths: the library's data folder, the library-relative form of a document's
// file path ("/" between components, relative to the store's `library_root`) and its resolution,
// and the one-time migration of older stores whose rows still hold absolute paths.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::store {

// "default" in any ASCII letter case becomes "default"; every other name is returned unchanged.
std::string normalize_library_name(std::string_view name);

// The longest library name, in bytes: a file name holds at most 255 bytes, and the longest one a
// library's name goes into is a temporary sibling of its search form,
// "vector_db_<name>.sqlite.<pid>-<n>.tmp" (up to 50 bytes around the name).
inline constexpr std::size_t kMaxLibraryNameBytes = 200;

// The names a library may take: not blank ("Library name cannot be empty"), not "." and holding
// none of "..", "/", "\" and NUL ("Invalid library name for path: {}"; "." and ".." would make the
// data folder another library's or the app data folder itself, a NUL cuts a path short), and no
// longer than kMaxLibraryNameBytes ("Library name is too long: {n} bytes (at most 200)"). Every
// command that names a library checks the name with this before it touches a file.
Status check_library_name(std::string_view library_name);

// <app data>/libraries/<name>, neither created nor checked. Refuses what check_library_name
// refuses, then an unset app data folder.
Result<std::filesystem::path> library_data_dir(std::string_view library_name);

// The file's canonical path relative to the canonical root, "/"-separated. Both must exist; the
// file must lie inside the root (whole components) and must not be the root itself.
Result<std::string> to_library_relative_path(const std::filesystem::path& library_root,
                                             const std::filesystem::path& file_path);

// The form a document's file path is stored in (the store's rows, the info.json names): relative
// to the library root when the file lies inside it, else the file's canonical path (a PDF imported
// from outside the library's folder). The file must exist ("canonicalize file {}: {}") and must
// not be the root itself.
Result<std::string> stored_document_path(const std::filesystem::path& library_root,
                                         const std::filesystem::path& file_path);

// The stored value joined to the root; unchanged when it is absolute or there is no usable root.
std::string resolve_library_file_path(const std::optional<std::string>& library_root, std::string_view stored_path);

// The deepest folder shared by the files that exist (the root inferred by the migration).
Result<std::filesystem::path> common_parent_dir(const std::vector<std::string>& file_paths);

// Removes a leading "\\?\" (or turns "\\?\UNC\" into "\\") from a path text; stores written on
// other systems may hold such values.
std::string strip_verbatim_prefix(std::string_view path);

// Brings an older store into the relative form once (marked by `paths_relative_v1` = "1"): the
// absolute paths of files inside the library's folder become relative to it, in the rows, the
// names of the library's `info.json` and the paths of its `failed_import_pdfs.json`. The folder is
// the recorded `library_root`, which is never moved nor widened; only a store that records none
// (written before relative paths) has it inferred from its files and recorded. Files outside the
// folder, and files that no longer exist, keep their absolute path, which resolves unchanged. Safe
// to call on every open of a store.
Status migrate_paths_relative(const std::filesystem::path& db_path, std::string_view library_name);

// Steps of the migration: the absolute member names of info.json and the absolute `path` values
// of failed_import_pdfs.json under the root become relative.
Status relativize_info_json_paths(std::string_view library_name, const std::filesystem::path& root);
Status relativize_failed_import_paths(std::string_view library_name, const std::filesystem::path& root);

// After the store's root changed from `old_root` to `new_root`: every relative member name of
// info.json and `path` of failed_import_pdfs.json whose file exists under the old root is made
// relative to the new root when the file lies under it, else absolute, so it names the same file.
// Values whose file is gone stay as they are (they follow the root, as when the folder was moved).
Status rebase_library_files(std::string_view library_name, const std::filesystem::path& old_root,
                            const std::filesystem::path& new_root);

// A root change of a library touches its store and its files, and must show as one change: the
// old state or the new one, never store rows under the new root beside file names under the old.
// plan_library_files_rebase works out the names each file renames (under the locks every writer
// of those files takes, held until the plan is dropped) and writes the new files beside the old
// ones, so that a file that cannot be written fails the change before anything of it is done. The
// caller records journal() in the store in the same transaction as the new root (key
// `library_files_rebase`), then commit() puts the files in place and the journal goes. A change cut
// short after the store's commit (a crash, a failed rename) is finished from the journal by
// complete_library_files_rebase, which renames exactly the recorded names and may run any number of
// times.
class LibraryFilesRebase {
 public:
  LibraryFilesRebase();
  LibraryFilesRebase(LibraryFilesRebase&&) noexcept;
  LibraryFilesRebase& operator=(LibraryFilesRebase&&) noexcept;
  ~LibraryFilesRebase();

  // No name to rename: the files need no journal.
  bool empty() const;
  // The names to rename, per file, as one JSON text.
  std::string journal() const;
  // Puts the prepared files in place ("Rename {} -> {}: {}").
  Status commit();

 private:
  friend Result<LibraryFilesRebase> plan_library_files_rebase(std::string_view, const std::filesystem::path&,
                                                              const std::filesystem::path&);
  struct Held;
  std::unique_ptr<Held> held_;
};

// Errors: the library name's, "Read info.json: {}", "Read failed_import: {}",
// "Parse failed_import: {}", "Write info.json: {}", "Write failed_import: {}".
Result<LibraryFilesRebase> plan_library_files_rebase(std::string_view library_name,
                                                     const std::filesystem::path& old_root,
                                                     const std::filesystem::path& new_root);

// Renames the names a journal records in the library's files (those still under their old name).
Status complete_library_files_rebase(std::string_view library_name, std::string_view journal);

// The folders whose files the user interface may read back (utils::check_read_access): the app
// data folder, then each library's recorded PDF root (when absolute and allowed as a library folder,
// utils::check_library_folder) and data folder, the entries
// lying inside an earlier one left out. Built afresh on every call; a library whose store or root
// cannot be read only loses its own entries.
std::vector<std::filesystem::path> read_access_roots();

}  // namespace papyrel::store

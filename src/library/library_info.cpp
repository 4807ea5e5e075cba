/*
 * Works out how many documents a library holds and which folder it belongs to, and sets that
 * folder. The count comes from the store, and the folder from the recorded root or, failing that,
 * from the parent of one stored file path. A folder found missing turns the count to 0 but is
 * still reported, so a caller can tell a lost folder from an empty library. Changing the folder
 * validates it first, then takes the store's import lock, and only then writes the root.
 */
#include "library/library_info.h"

#include "library/common.h"
#include "library/documents.h"
#include "library/path_terms.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/file_access.h"
#include "utils/files.h"
#include "utils/text.h"
#include "store/import_lock.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

void to_json(nlohmann::ordered_json& j, const LibraryInfo& info) {
  j = nlohmann::ordered_json::object();
  j["doc_count"] = info.doc_count;
  j["folder_path"] = info.folder_path ? nlohmann::ordered_json(*info.folder_path) : nlohmann::ordered_json(nullptr);
}

// "/a/b.pdf" gives "/a", while "/b.pdf" gives none because its only separator is at position 0. A
// backslash counts only in a text without "/".
std::optional<std::string> file_parent_folder(std::string_view file_path) {
  auto pos = file_path.rfind('/');
  if (pos == std::string_view::npos) pos = file_path.rfind('\\');
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  return std::string(file_path.substr(0, pos));
}

namespace {

// A path that cannot be examined counts as no directory, and a link to a directory counts as one.
bool is_existing_directory(std::string_view path) {
  auto facts = examine_path(fs::path(std::string(path)));
  return facts && facts->is_directory;
}

// Reads the first column of the first row; no row and a NULL both become none, so callers test one
// case.
Result<std::optional<std::string>> query_text(utils::Connection& db, std::string_view sql) {
  PAPYREL_TRY(auto stmt, db.prepare(sql));
  PAPYREL_TRY(bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace

Result<LibraryInfo> compute_library_info(std::string_view library_name) {
  // Tested before the store is opened, so a library marked deleted answers empty whatever its file
  // still holds.
  if (store::is_library_deleted(library_name)) return LibraryInfo{};
  // A store that cannot be opened or read is its error: answering no documents and no folder
  // would tell the user the library is empty.
  PAPYREL_TRY(auto opened, open_library_store_for_reading(library_name));
  if (!opened) return LibraryInfo{};
  auto& db = opened->db;
  PAPYREL_TRY(bool has_chunks, store_has_table(db, "vector_chunks"));
  if (!has_chunks) return LibraryInfo{};

  LibraryInfo info;
  PAPYREL_TRY(std::uint64_t count, count_store_documents(db, std::nullopt));
  info.doc_count = static_cast<std::uint32_t>(count);

  PAPYREL_TRY(auto root, read_library_root(db));
  // A recorded root settles the folder, and the stored file paths are then not looked at. The
  // existence test uses the root as stored; only the reported text loses its prefix.
  if (root) {
    info.folder_path = store::strip_verbatim_prefix(*root);
    if (!is_existing_directory(*root)) info.doc_count = 0;
    return info;
  }

  std::optional<std::string> file_path;
  PAPYREL_TRY(bool has_metadata, store_has_table(db, "document_metadata"));
  if (has_metadata) {
    PAPYREL_TRY(file_path, query_text(db, "SELECT file_path FROM document_metadata WHERE file_path IS NOT NULL AND "
                                          "trim(file_path) != '' LIMIT 1"));
    if (!file_path) {
      PAPYREL_TRY(file_path,
                  query_text(db, "SELECT dm.file_path FROM vector_chunks vc LEFT JOIN document_metadata dm ON "
                                 "vc.document_id = dm.document_id WHERE dm.file_path IS NOT NULL AND "
                                 "trim(dm.file_path) != '' LIMIT 1"));
    }
  }
  if (!file_path) return info;
  auto folder = file_parent_folder(*file_path);
  if (!folder) return info;
  // A relative folder keeps its count even when it is not found, because it would be looked up
  // from the process's working directory, which says nothing about the library.
  if (!is_existing_directory(*folder) && fs::path(*folder).is_absolute()) info.doc_count = 0;
  info.folder_path = store::strip_verbatim_prefix(*folder);
  return info;
}

Result<LibraryInfo> get_library_info(std::string library_name) {
  return run_blocking_joined("get_library_info join",
                             [name = std::move(library_name)] { return compute_library_info(name); });
}

Status apply_library_folder_path(std::string_view library_name, std::string_view folder) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  PAPYREL_CHECK(utils::check_path_text(folder));
  std::error_code ec;
  // Resolving fails for a folder that does not exist, so this also serves as the existence test.
  // The resolved form is what gets checked and stored, so a link cannot hide the real target from
  // the folder check.
  auto canonical = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec) return Errf("Folder not accessible: {}", ec.message());
  if (!fs::is_directory(canonical, ec)) return Err("Path is not a directory");
  // A library's folder becomes a read root of the file-access policy.
  PAPYREL_CHECK(utils::check_library_folder(canonical));
  PAPYREL_TRY(auto store, open_library_vector_db(library_name));
  if (!store) return Err("Library database not found");
  // The path is copied before the reset below ends the life of the object that holds it.
  const fs::path store_path = store->path;
  store.reset();
  // A running import stores its paths against the root it set; the root waits for its end.
  PAPYREL_TRY(auto held, store::lock_store_against_import(store_path, library_name, "change the folder of"));
  // `held` stays in scope until the function returns, so the lock covers the write of the root.
  const std::string root = canonical.native();
  PAPYREL_CHECK(store::set_library_root(store_path, root, library_name));
  utils::append_app_log(fmt::format("[library_paths] set_library_folder_path library={} new_root={}", library_name, root));
  return {};
}

}  // namespace papyrel::library

/*
 * Takes documents out of a library: their rows in the SQLite store, chunks held in memory,
 * metadata entry and figures folder. remove_document_from_library does this shared work and leaves
 * the PDF alone; remove_library_document then deletes the PDF of one chosen document, while
 * prune_missing_pdf applies the shared work to indexed documents whose file is gone. The store
 * deletion comes before the other cleanups and its failure stops them; errors in those later steps
 * do not fail the removal. Paths are compared in several spellings, because a stored path need not
 * be written like the one on disk.
 */
#include "import/library/document_removal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "import/tasks/registry.h"
#include "import/library/common.h"
#include "import/library/documents.h"
#include "import/library/library_info.h"
#include "import/library/path_terms.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "metadata/metadata.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::commands::library {

using ordered_json = nlohmann::ordered_json;

// The keys disk_error and note appear only when they are set, so a reader must treat both as
// optional.
void to_json(ordered_json& j, const RemoveDocumentResult& r) {
  j = ordered_json::object();
  j["pdf_deleted_from_disk"] = r.pdf_deleted_from_disk;
  if (r.disk_error) j["disk_error"] = *r.disk_error;
  if (r.note) j["note"] = *r.note;
}

void to_json(ordered_json& j, const PruneMissingResult& r) {
  j = ordered_json::object();
  j["library_name"] = r.library_name;
  j["removed_document_ids"] = r.removed_document_ids;
  j["count"] = r.count;
}

void to_json(ordered_json& j, const PruneAllResult& r) {
  j = ordered_json::object();
  j["total_removed"] = r.total_removed;
  j["libraries"] = ordered_json::array();
  // push_back converts each library through the PruneMissingResult overload above, so its layout
  // is defined in one place.
  for (const auto& lib : r.libraries) j["libraries"].push_back(lib);
}

// The canonical form joins the textual keys only when it can be determined, so a file missing from
// disk is still compared by its text. Sorting has to come before unique, which drops only
// neighbouring duplicates.
std::vector<std::string> path_keys_with_canonical(std::string_view path) {
  auto keys = path_match_keys(path);
  if (auto canonical = canonical_form(fs::path(std::string(path)))) keys.push_back(canonical->native());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

bool is_path_inside_folder(std::string_view file, std::string_view folder) {
  auto cf = canonical_form(fs::path(std::string(file)));
  auto cr = canonical_form(fs::path(std::string(folder)));
  if (cf && cr && path_begins_with(*cf, *cr)) return true;
  const auto file_keys = path_keys_with_canonical(file);
  const auto folder_keys = path_keys_with_canonical(folder);
  // The character after the folder's text must be "/", so that a mere shared beginning is not
  // enough: "/data/lib" contains "/data/lib/a.pdf" but not "/data/library/a.pdf". Equal keys count
  // as inside.
  for (const auto& f : file_keys)
    for (const auto& r : folder_keys)
      if (f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/')) return true;
  return false;
}

namespace {

// Removes from a metadata object the entry of the removed file: its exact key, else the first key
// (ascending) with the same normalised text, and independently its library-relative key.
template <class Map>
bool remove_entry_keys(Map& entries, const std::string& file_path, const std::optional<std::string>& relative) {
  bool changed = entries.erase(file_path) > 0;
  if (!changed) {
    const std::string wanted = normalized_path_text(file_path);
    // The keys are copied out first so that erasing one does not disturb the iteration. Only the
    // first match is removed, even if several keys normalise to the same text.
    std::vector<std::string> keys;
    for (auto it = entries.begin(); it != entries.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      if (normalized_path_text(key) == wanted) {
        entries.erase(key);
        changed = true;
        break;
      }
    }
  }
  // Runs even when the full path was already found, since one file can be listed under both forms.
  if (relative && entries.erase(*relative) > 0) changed = true;
  return changed;
}

// The key of a file whose canonical form is unknown (a pruned document's PDF is gone from disk):
// its path was joined from the stored root, so the root is then a plain prefix of it.
std::optional<std::string> lexical_relative_path(const std::string& root, const std::string& file_path) {
  // With root "/data/lib", the file "/data/lib/sub/a.pdf" gives "sub/a.pdf". A file in
  // "/data/other" gives a path starting with ".." and the root itself gives ".", and the loop
  // below refuses both.
  const fs::path relative = fs::path(file_path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == ".." || part == ".") return std::nullopt;
  return relative.generic_string();
}

// The info.json edit goes through the metadata module's locked, atomic rewrite; the older
// per-library abstracts file is edited as plain JSON.
void remove_metadata_entry(std::string_view library_name, const std::string& path) {
  auto file = read_library_abstracts_file(library_name);
  if (!file) return;
  std::optional<std::string> relative;
  if (auto root = resolve_library_root_for_library(library_name)) {
    // The regular conversion is tried first; the purely textual one is used only when that gives
    // no result.
    if (auto rel = vector_db::to_library_relative_path(*root, path)) {
      relative = utils::to_valid_utf8(*rel);
    } else if (auto lexical = lexical_relative_path(*root, path)) {
      relative = utils::to_valid_utf8(*lexical);
    }
  }
  // The metadata files are JSON: their keys show a name that is not UTF-8 with U+FFFD.
  const std::string file_path = utils::to_valid_utf8(path);
  if (file->filename() == "info.json") {
    (void)paper_extract::update_library_info_json(library_name, [&](paper_extract::InfoJsonEntries& entries) -> Result<bool> {
      // remove_entry_keys works on a JSON object, so the entry keys are copied into one with null
      // values. Whichever keys it drops are then erased from the real entries, and false reports
      // that nothing changed.
      nlohmann::json keys = nlohmann::json::object();
      for (const auto& [key, _] : entries) keys[key] = nullptr;
      if (!remove_entry_keys(keys, file_path, relative)) return false;
      std::erase_if(entries, [&](const auto& kv) { return !keys.contains(kv.first); });
      return true;
    });
    return;
  }
  auto text = utils::read_file(*file);
  if (!text) return;
  auto parsed = utils::parse_json(*text);
  if (!parsed || !parsed->is_object()) return;
  remove_entry_keys(*parsed, file_path, relative);
  (void)utils::write_file_atomic(*file, utils::to_pretty_json(*parsed));
}

// Only a plain name can be a folder below `figures`: ids of older stores may be file paths (an
// absolute one would replace the whole joined path) or "..", which must not lead the recursive
// removal out of the figures folder.
bool names_figures_folder(std::string_view document_id) {
  return !document_id.empty() && document_id != "." && document_id != ".." &&
         document_id.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

// Answers the file path the index held for the document, or nothing if it held none. Both callers
// rely on the PDF itself being left untouched here.
Result<std::optional<std::string>> remove_document_from_library(std::string_view library_name,
                                                                std::string_view document_id,
                                                                std::string_view log_tag) {
  fs::path store_path;
  {
    // Only the path leaves this block: the opened store is released before the deletion, which is
    // given the path instead of the handle.
    PAPYREL_TRY(auto store, open_library_vector_db(library_name));
    if (!store) return Err("Library database not found");
    store_path = store->path;
  }
  PAPYREL_TRY(auto file_path, vector_db::delete_indexed_document(store_path, document_id));

  if (auto handle = vector_db::find_library(library_name)) {
    // The library in memory may be backed by another database than the one just edited; its chunks
    // are dropped only when both are the same store.
    if (handle->db_path && same_path_components(*handle->db_path, store_path))
      (void)vector_db::remove_document_chunks_from_memory(*handle, document_id);
  }
  utils::append_app_log(fmt::format("{} library={} document_id={} sqlite={} (vector rows + metadata removed)", log_tag,
                                    library_name, document_id, path_text(store_path)));
  // Without a stored path there is no key to look for in the metadata file.
  if (file_path) remove_metadata_entry(library_name, *file_path);

  auto dir = vector_db::library_data_dir(library_name);
  if (dir && names_figures_folder(document_id)) {
    const fs::path figures = *dir / "figures" / std::string(document_id);
    std::error_code ec;
    // symlink_status examines the link itself, so a dangling link still counts as present, and
    // remove_all deletes a link without following it to its target.
    if (fs::symlink_status(figures, ec).type() != fs::file_type::not_found && !ec) fs::remove_all(figures, ec);
  }
  return file_path;
}

// The index entry is removed before the PDF is considered. From then on, problems with the file
// are reported in note or disk_error instead of as an error, because the document has already left
// the library.
Result<RemoveDocumentResult> remove_library_document(const std::string& library_name, const std::string& document_id) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  if (utils::is_blank(document_id)) return Err("Document id cannot be empty");
  if (vector_db::is_library_deleted(library_name)) return Err("Library was deleted");
  PAPYREL_TRY(auto file_path, remove_document_from_library(library_name, document_id, "[remove_library_document]"));

  RemoveDocumentResult result;
  if (!file_path) {
    result.note = "No file path in the index; only vector data was removed.";
    return result;
  }
  auto info = get_library_info(library_name);
  if (!info) {
    result.note = fmt::format("Could not resolve library folder: {}", info.error());
  } else if (!info->folder_path) {
    // Without a known folder the path cannot be checked against it, so the file is kept.
    result.note = "Library folder is unknown; the PDF file on disk was not removed.";
  } else if (!is_path_inside_folder(*file_path, *info->folder_path)) {
    result.note = "The indexed path is not inside the library folder; the file on disk was not removed.";
  } else if (::unlink(file_path->c_str()) == 0) {
    result.pdf_deleted_from_disk = true;
    utils::append_app_log(fmt::format("[remove_library_document] deleted PDF on disk {}", *file_path));
  } else {
    // errno is read before any other call can overwrite it.
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    result.disk_error = fmt::format("Could not delete file on disk: {}", reason);
    utils::append_app_log(fmt::format("[remove_library_document] WARN remove_file {}: {}", *file_path, reason));
  }
  return result;
}

namespace {

// Looks for two separate signs: an active task in the registry, and the in-progress flag kept in
// the library's own store. Either one is enough to hold pruning back.
bool import_active(const std::string& library_name) {
  if (import_tasks::import_task_registry().library_has_active_import(library_name)) return true;
  auto store = resolve_vector_sqlite_path_for_library(library_name);
  if (!store) return false;
  auto value = vector_db::get_library_kv(*store, vector_db::kFolderImportInProgressKey);
  return value && *value && **value == "1";
}

bool names_regular_file(const std::string& path) {
  auto facts = examine_path(fs::path(path));
  return facts && facts->is_regular;
}

}  // namespace

// A deleted library, an active import, a missing store or a missing root folder each give an empty
// result instead of an error, which lets prune_missing_library_pdfs_all carry on with the next
// library.
Result<PruneMissingResult> prune_missing_pdf(const std::string& library_name) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  PruneMissingResult result{library_name, {}, 0};
  if (vector_db::is_library_deleted(library_name)) return result;
  if (import_active(library_name)) {
    utils::append_app_log(fmt::format("[prune_missing_pdf] skip library={} while import is active", library_name));
    return result;
  }

  // The documents are gathered completely and the store released before any removal starts, since
  // remove_document_from_library opens the store again and deletes rows from the table being read
  // here.
  std::vector<std::pair<std::string, std::string>> documents;
  fs::path store_path;
  {
    PAPYREL_TRY(auto store, open_library_vector_db(library_name));
    if (!store) return result;
    store_path = store->path;
    if (!store_has_table(store->db, "document_metadata")) return result;
    auto stmt = store->db.prepare(
        "SELECT document_id, file_path FROM document_metadata WHERE file_path IS NOT NULL AND trim(file_path) != ''");
    if (!stmt) return Errf("prepare document_metadata: {}", stmt.error());
    // Tells the two error texts apart: a failure of the first step is reported as "query", a later
    // one as "read".
    bool first = true;
    while (true) {
      auto step = stmt->step();
      if (!step) return Errf("{} document_metadata: {}", first ? "query" : "read", step.error());
      first = false;
      if (!*step) break;
      if (stmt->column_is_null(0)) return Err("read document_metadata: Invalid column type Null at index: 0, name: document_id");
      documents.emplace_back(std::string(stmt->column_text(0)), std::string(stmt->column_text(1)));
    }
  }

  const auto root = vector_db::get_library_root(store_path);
  // If the root folder itself is gone, every file below it would look missing and the whole index
  // would be emptied, so nothing is pruned then.
  if (root) {
    auto facts = examine_path(fs::path(*root));
    if (!facts || !facts->is_directory) {
      utils::append_app_log(fmt::format(
          "[prune_missing_pdf] skip library={} library_root not found on disk (renamed/moved?): {}", library_name, *root));
      return result;
    }
  }

  for (const auto& [document_id, stored] : documents) {
    const std::string path = vector_db::resolve_library_file_path(root, stored);
    if (names_regular_file(path)) continue;
    const auto keys = path_keys_with_canonical(path);
    // Before a document is given up, the other spellings of its path are tried as well; a single
    // hit keeps it.
    if (std::any_of(keys.begin(), keys.end(), names_regular_file)) continue;
    auto removed = remove_document_from_library(library_name, document_id, "[prune_missing_pdf]");
    // One failed removal is logged and the rest continue; the failed document is left out of the
    // returned ids and the count.
    if (!removed) {
      utils::log_stderr(fmt::format("[prune_missing_pdf] failed library={} document_id={}: {}", library_name,
                                    document_id, removed.error()));
      continue;
    }
    utils::append_app_log(fmt::format(
        "[prune_missing_pdf] removed stale index (file missing on disk) library={} document_id={} path={}",
        library_name, document_id, path));
    result.removed_document_ids.push_back(document_id);
  }
  result.count = static_cast<std::uint32_t>(result.removed_document_ids.size());
  return result;
}

// The name is moved into the closure, which therefore owns it for as long as the job runs.
Result<PruneMissingResult> prune_missing_library_pdfs(std::string library_name) {
  return run_blocking_joined("Join error", [name = std::move(library_name)] { return prune_missing_pdf(name); });
}

Result<PruneAllResult> prune_missing_library_pdfs_all() {
  PAPYREL_TRY(auto names, vector_db::list_library_names());
  PruneAllResult all;
  for (const auto& name : names) {
    // An error from one library ends the sweep and is returned in place of the totals. Libraries
    // where nothing was removed do not appear in the answer.
    PAPYREL_TRY(auto result, prune_missing_pdf(name));
    all.total_removed += result.count;
    if (result.count > 0) all.libraries.push_back(std::move(result));
  }
  if (all.total_removed > 0)
    utils::append_app_log(fmt::format("[prune_missing_pdf] total_removed={} across {} library/libraries",
                                      all.total_removed, all.libraries.size()));
  return all;
}

}  // namespace papyrel::commands::library

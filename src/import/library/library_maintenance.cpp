#include "import/library/library_maintenance.h"

#include <algorithm>
#include <chrono>

#include "import/cold_start_files.h"
#include "import/tasks/registry.h"
#include "library/common.h"
#include "library/document_removal.h"
#include "library/import_state.h"
#include "library/path_terms.h"
#include "library/pending.h"
#include "store/library_paths.h"
#include "store/storage.h"
#include "utils/app_log.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::import {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

void to_json(ordered_json& j, const PruneMissingResult& r) {
  j = ordered_json::object();
  j["library_name"] = r.library_name;
  j["removed_document_ids"] = r.removed_document_ids;
  j["count"] = r.count;
  if (r.skipped) j["skipped"] = *r.skipped;
}

void to_json(ordered_json& j, const PruneAllResult& r) {
  j = ordered_json::object();
  j["total_removed"] = r.total_removed;
  j["libraries"] = ordered_json::array();
  for (const auto& lib : r.libraries) j["libraries"].push_back(lib);
}

void to_json(ordered_json& j, const StalledFolderImport& s) {
  j = ordered_json::object();
  j["library_name"] = s.library_name;
  j["pending_count"] = s.pending_count;
}

namespace {

constexpr auto kStopImportWait = std::chrono::seconds(15);

}  // namespace

Result<store::DeleteLibraryResult> delete_paper_library_command(std::string library_name) {
  PAPYREL_CHECK(store::check_library_name(library_name));
  import_task_registry().force_clear_tasks_for_library(library_name);
  // An import of this process (with or without a task) is asked to stop and given time to reach
  // its next check point; one of another process refuses the deletion.
  auto deleted = utils::run_blocking_or_err("Delete library task join error", [library_name] {
    return store::delete_library(library_name, kStopImportWait);
  });
  if (!deleted) return deleted;
  PAPYREL_TRY(auto remaining, store::list_library_names());
  // Once the user has deleted every library, start-up must not seed the template libraries again.
  if (remaining.empty()) {
    if (auto st = write_skip_cold_start_flag(); !st) {
      utils::log_stderr(fmt::format("[delete_paper_library] mark_skip_template_library_cold_start: {}", st.error()));
    }
  }
  return deleted;
}

namespace {

Result<bool> import_active(const std::string& library_name) {
  if (import_task_registry().library_has_active_import(library_name)) return true;
  PAPYREL_TRY(auto store, library::resolve_vector_sqlite_path_for_library(library_name));
  if (!store) return false;
  return library::folder_import_flag_set(*store);
}

bool names_regular_file(const std::string& path) {
  auto facts = library::examine_path(fs::path(path));
  return facts && facts->is_regular;
}

// Whether the file a stored path names is on disk (its key forms included, path_terms.h).
bool stored_pdf_present(const std::string& path) {
  if (names_regular_file(path)) return true;
  const auto keys = library::path_keys_with_canonical(path);
  return std::any_of(keys.begin(), keys.end(), names_regular_file);
}

// Why the library's folder cannot tell a PDF that is gone from one that is out of reach; none
// when it can. A folder that is missing, cannot be listed, or is empty while documents were stored
// from it (the mount point of a drive that is not mounted looks so), and a library none of whose
// stored PDFs is on disk, keep their documents.
std::optional<std::string> folder_unavailable(const std::optional<std::string>& root,
                                              const std::vector<std::pair<std::string, std::string>>& documents,
                                              std::size_t missing) {
  if (root) {
    auto facts = library::examine_path(fs::path(*root));
    if (!facts || !facts->is_directory) return fmt::format("Library folder {} is missing; nothing was removed", *root);
    std::error_code ec;
    fs::directory_iterator entries(fs::path(*root), ec);
    if (ec)
      return fmt::format("Library folder {} cannot be read ({}); nothing was removed", *root, ec.message());
    if (entries == fs::directory_iterator()) {
      const std::string prefix = (fs::path(*root) / "").native();
      const auto from_folder = std::count_if(documents.begin(), documents.end(), [&](const auto& doc) {
        return !fs::path(doc.second).is_absolute() || doc.second.rfind(prefix, 0) == 0;
      });
      if (from_folder > 0)
        return fmt::format(
            "Library folder {} is empty while the library holds {} document(s) stored from it (a drive that is not "
            "mounted?); nothing was removed",
            *root, from_folder);
    }
  }
  if (documents.size() >= 2 && missing == documents.size())
    return fmt::format("None of the library's {} PDFs is on disk (is its folder {} available?); nothing was removed",
                       documents.size(), root.value_or("unknown"));
  return std::nullopt;
}

}  // namespace

Result<PruneMissingResult> prune_missing_pdf(const std::string& library_name) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  PAPYREL_CHECK(store::check_library_name(library_name));
  PruneMissingResult result{library_name, {}, 0, std::nullopt};
  if (store::is_library_deleted(library_name)) return result;
  PAPYREL_TRY(bool importing, import_active(library_name));
  if (importing) {
    utils::append_app_log(fmt::format("[prune_missing_pdf] skip library={} while import is active", library_name));
    return result;
  }

  std::vector<std::pair<std::string, std::string>> documents;
  std::optional<std::string> root;
  {
    PAPYREL_TRY(auto store, library::open_library_store_for_reading(library_name));
    if (!store) return result;
    PAPYREL_TRY(bool has_metadata, library::store_has_table(store->db, "document_metadata"));
    if (!has_metadata) return result;
    PAPYREL_TRY(root, library::read_library_root(store->db));
    auto stmt = store->db.prepare(
        "SELECT document_id, file_path FROM document_metadata WHERE file_path IS NOT NULL AND trim(file_path) != ''");
    if (!stmt) return Errf("prepare document_metadata: {}", stmt.error());
    bool first = true;
    while (true) {
      auto step = stmt->step();
      if (!step) return Errf("{} document_metadata: {}", first ? "query" : "read", step.error());
      first = false;
      if (!*step) break;
      if (stmt->column_is_null(0))
        return Err("read document_metadata: Invalid column type Null at index: 0, name: document_id");
      documents.emplace_back(std::string(stmt->column_text(0)), std::string(stmt->column_text(1)));
    }
  }

  // Every document's file is looked at before any is removed: a library whose folder is out of
  // reach loses nothing.
  std::vector<std::pair<std::string, std::string>> missing;  // (document id, resolved path)
  for (const auto& [document_id, stored] : documents) {
    std::string path = store::resolve_library_file_path(root, stored);
    if (!stored_pdf_present(path)) missing.emplace_back(document_id, std::move(path));
  }
  if (auto unavailable = folder_unavailable(root, documents, missing.size())) {
    const auto facts = root ? library::examine_path(fs::path(*root)) : std::nullopt;
    if (root && (!facts || !facts->is_directory))
      utils::append_app_log(
          fmt::format("[prune_missing_pdf] skip library={} library_root not found on disk (renamed/moved?): {}",
                      library_name, *root));
    else
      utils::append_app_log(fmt::format("[prune_missing_pdf] skip library={}: {}", library_name, *unavailable));
    result.skipped = std::move(unavailable);
    return result;
  }

  for (const auto& [document_id, path] : missing) {
    auto removed = library::remove_document_from_library(library_name, document_id, "[prune_missing_pdf]");
    if (!removed) {
      utils::log_stderr(fmt::format("[prune_missing_pdf] failed library={} document_id={}: {}", library_name,
                                    document_id, removed.error()));
      continue;
    }
    utils::append_app_log(
        fmt::format("[prune_missing_pdf] removed stale index (file missing on disk) library={} document_id={} path={}",
                    library_name, document_id, path));
    result.removed_document_ids.push_back(document_id);
  }
  result.count = static_cast<std::uint32_t>(result.removed_document_ids.size());
  return result;
}

Result<PruneMissingResult> prune_missing_library_pdfs(std::string library_name) {
  return library::run_blocking_joined("Join error",
                                      [name = std::move(library_name)] { return prune_missing_pdf(name); });
}

namespace {

// The listed names that a command can take: a store file named after a name the check refuses
// (made by an earlier version) is passed over, with a line, by the commands over every library.
std::vector<std::string> usable_library_names(std::vector<std::string> names, std::string_view tag) {
  std::erase_if(names, [&](const std::string& name) {
    auto checked = store::check_library_name(name);
    if (!checked) utils::append_app_log(fmt::format("{} skip library file: {}", tag, checked.error()));
    return !checked;
  });
  return names;
}

}  // namespace

Result<PruneAllResult> prune_missing_library_pdfs_all() {
  PAPYREL_TRY(auto listed, store::list_library_names());
  const auto names = usable_library_names(std::move(listed), "[prune_missing_pdf]");
  PruneAllResult all;
  for (const auto& name : names) {
    PAPYREL_TRY(auto result, prune_missing_pdf(name));
    all.total_removed += result.count;
    if (result.count > 0 || result.skipped) all.libraries.push_back(std::move(result));
  }
  if (all.total_removed > 0)
    utils::append_app_log(fmt::format("[prune_missing_pdf] total_removed={} across {} library/libraries",
                                      all.total_removed, all.libraries.size()));
  return all;
}

Result<std::vector<StalledFolderImport>> list_stalled_folder_imports() {
  return library::run_blocking_joined("list_stalled_folder_imports join",
                                      []() -> Result<std::vector<StalledFolderImport>> {
                                        PAPYREL_TRY(auto listed, store::list_library_names());
                                        const auto names =
                                            usable_library_names(std::move(listed), "[list_stalled_folder_imports]");
                                        std::vector<StalledFolderImport> stalled;
                                        for (const auto& name : names) {
                                          PAPYREL_TRY(auto store, library::resolve_vector_sqlite_path_for_library(name));
                                          if (!store) continue;
                                          PAPYREL_TRY(bool flagged, library::folder_import_flag_set(*store));
                                          if (!flagged) continue;
                                          PAPYREL_TRY(auto pending, library::compute_library_pending(name));
                                          if (pending.pending_count > 0) {
                                            stalled.push_back({name, pending.pending_count});
                                            continue;
                                          }
                                          // An import running in this process still owns its mark, even with nothing
                                          // left pending.
                                          if (import_task_registry().library_has_active_import(name)) continue;
                                          (void)store::set_folder_import_in_progress(*store, false);
                                        }
                                        return stalled;
                                      });
}

}  // namespace papyrel::import

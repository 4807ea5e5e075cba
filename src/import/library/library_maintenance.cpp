#include "import/library/library_maintenance.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "import/cold_start_files.h"
#include "import/tasks/registry.h"
#include "library/common.h"
#include "library/document_removal.h"
#include "library/import_state.h"
#include "library/path_terms.h"
#include "library/pending.h"
#include "metadata/info_json.h"
#include "store/import_lock.h"
#include "store/library_paths.h"
#include "store/storage.h"
#include "utils/app_log.h"
#include "utils/files.h"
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

std::string errno_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// What the lookup of a stored PDF tells: it is on disk, it is known to be gone, or it is out of
// reach (with why). Only "no such file" with every folder above it present and searchable says
// that a PDF is gone: a folder that may not be searched, a link to a drive that is not mounted, a
// loop of links or an I/O error hide a PDF that may well be there.
struct PdfLookup {
  enum class Kind { Present, Gone, OutOfReach } kind = Kind::Gone;
  std::string reason;  // why it is out of reach
};

PdfLookup out_of_reach(std::string reason) { return {PdfLookup::Kind::OutOfReach, std::move(reason)}; }

// The link's target as text, for a reason.
std::string link_target(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string("?") : library::path_text(target);
}

// The first folder on the way to `path` (its ancestors from the top down) that is not present and
// searchable, as a reason; none when every one is.
std::optional<std::string> unreachable_folder(const fs::path& path) {
  fs::path folder;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (std::next(it) == path.end()) break;
    const fs::path above = folder;
    folder /= *it;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a folder", library::path_text(folder));
      continue;
    }
    const int error = errno;
    struct stat link {};
    if (error == ENOENT && ::lstat(folder.c_str(), &link) == 0)
      return fmt::format("{} is a link to {}, which is not there (a drive that is not mounted?)",
                         library::path_text(folder), link_target(folder));
    if (error == ENOENT) return fmt::format("folder {} is missing", library::path_text(folder));
    if (error == EACCES)
      return fmt::format("folder {} cannot be searched: {}", library::path_text(above), errno_message(error));
    return fmt::format("{}: {}", library::path_text(folder), errno_message(error));
  }
  return std::nullopt;
}

PdfLookup look_up_pdf(const std::string& path) {
  const fs::path file{path};
  if (!file.is_absolute())
    return out_of_reach(fmt::format("{} is not a full path and the library has no folder", path));
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    // A folder or anything else in the PDF's place: the PDF is not there.
    return {S_ISREG(st.st_mode) ? PdfLookup::Kind::Present : PdfLookup::Kind::Gone, {}};
  }
  const int error = errno;
  if (auto folder = unreachable_folder(file)) return out_of_reach(std::move(*folder));
  if (error != ENOENT) {
    if (error == EACCES)
      return out_of_reach(fmt::format("folder {} cannot be searched: {}", library::path_text(file.parent_path()),
                                      errno_message(error)));
    return out_of_reach(fmt::format("{}: {}", library::path_text(file), errno_message(error)));
  }
  struct stat link {};
  if (::lstat(file.c_str(), &link) == 0)
    return out_of_reach(fmt::format("{} is a link to {}, which is not there (a drive that is not mounted?)",
                                    library::path_text(file), link_target(file)));
  // The other spellings of the path (path_terms.h) may still name the file.
  for (const auto& key : library::path_keys_with_canonical(path)) {
    auto facts = library::examine_path(fs::path(key));
    if (facts && facts->is_regular) return {PdfLookup::Kind::Present, {}};
  }
  return {PdfLookup::Kind::Gone, {}};
}

// A document kept because its PDF is out of reach.
struct KeptDocument {
  std::string document_id;
  std::string path;
  std::string reason;
};

// The answer's line for the documents kept because their PDF was out of reach: how many, and
// each reason with the number of documents it kept (the first few reasons; the app log has every
// document).
std::string kept_documents_line(const std::vector<KeptDocument>& kept) {
  std::map<std::string, std::size_t> reasons;
  std::vector<std::string> order;
  for (const auto& doc : kept)
    if (reasons[doc.reason]++ == 0) order.push_back(doc.reason);
  constexpr std::size_t kShownReasons = 5;
  std::string line =
      fmt::format("{} document(s) kept because their PDF could not be looked up: ", kept.size());
  for (std::size_t i = 0; i < order.size() && i < kShownReasons; ++i)
    line += fmt::format("{}{} ({})", i == 0 ? "" : "; ", order[i], reasons[order[i]]);
  if (order.size() > kShownReasons) line += fmt::format("; and {} other reason(s)", order.size() - kShownReasons);
  return line;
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

// The names the library's documents go by in its info.json (their stored paths and those paths
// resolved against the root, as JSON shows them), and the root. `files` holds the resolved paths,
// whose canonical forms are taken only when some name matches none of them as text.
struct DocumentNames {
  std::set<std::string> names;
  std::vector<std::string> files;
  std::optional<std::string> root;

  bool names_a_document(const std::string& key) {
    if (names.count(key)) return true;
    const std::string resolved = store::resolve_library_file_path(root, key);
    if (names.count(utils::to_valid_utf8(resolved))) return true;
    // The same file by another spelling (a link on the way): kept, never lost to a text mismatch.
    auto canonical = library::canonical_form(library::locate_recorded_path(resolved));
    if (!canonical) return false;
    if (!canonical_files) {
      canonical_files.emplace();
      for (const auto& file : files)
        if (auto c = library::canonical_form(fs::path(file))) canonical_files->insert(c->native());
    }
    return canonical_files->count(canonical->native()) > 0;
  }

 private:
  std::optional<std::set<std::string>> canonical_files;
};

Result<DocumentNames> document_names(utils::Connection& db) {
  DocumentNames found;
  PAPYREL_TRY(found.root, library::read_library_root(db));
  PAPYREL_TRY(bool has_metadata, library::store_has_table(db, "document_metadata"));
  if (!has_metadata) return found;
  PAPYREL_TRY(auto stmt, db.prepare("SELECT file_path FROM document_metadata WHERE file_path IS NOT NULL"));
  while (true) {
    PAPYREL_TRY(bool row, stmt.step());
    if (!row) break;
    const std::string stored(stmt.column_text(0));
    found.files.push_back(store::resolve_library_file_path(found.root, stored));
    found.names.insert(utils::to_valid_utf8(stored));
    found.names.insert(utils::to_valid_utf8(found.files.back()));
  }
  return found;
}

// Drops the info.json entries of documents the store no longer holds: a removal killed between
// its two writes (the store's commit comes first) leaves one that nothing else would ever remove.
// The import lock is held meanwhile, so that no import stores a document whose entry it has yet
// to write; while an import runs, the entries wait for a later prune.
void forget_entries_without_document(const std::string& library_name) {
  auto report = [&](const std::string& why) {
    utils::append_app_log(fmt::format("[prune_missing_pdf] info.json not cleaned library={}: {}", library_name, why));
  };
  auto info = metadata::library_info_json_path(library_name);
  if (!info || !utils::path_exists(*info)) return;
  auto store_path = library::resolve_vector_sqlite_path_for_library(library_name);
  if (!store_path || !*store_path) return report(store_path ? "no store" : store_path.error());
  auto held = store::lock_store_against_import(**store_path, library_name, "clean up");
  if (!held) return report(held.error());
  Result<DocumentNames> documents = Err("no store");
  {
    auto opened = library::open_library_store_for_reading(library_name);
    if (!opened || !*opened) return report(opened ? "no store" : opened.error());
    documents = document_names((*opened)->db);
  }
  if (!documents) return report(documents.error());
  std::vector<std::string> forgotten;
  auto cleaned = metadata::update_info_json_file(*info, [&](metadata::InfoJsonDocument& entries) -> Result<bool> {
    std::erase_if(entries, [&](const auto& entry) {
      if (documents->names_a_document(entry.first)) return false;
      forgotten.push_back(entry.first);
      return true;
    });
    return !forgotten.empty();
  });
  if (!cleaned) return report(cleaned.error());
  for (const auto& key : forgotten)
    utils::append_app_log(fmt::format(
        "[prune_missing_pdf] removed info.json entry without a document library={} key={}", library_name, key));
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
  std::vector<KeptDocument> kept;
  for (const auto& [document_id, stored] : documents) {
    std::string path = store::resolve_library_file_path(root, stored);
    const PdfLookup lookup = look_up_pdf(path);
    if (lookup.kind == PdfLookup::Kind::Gone) missing.emplace_back(document_id, std::move(path));
    if (lookup.kind == PdfLookup::Kind::OutOfReach) kept.push_back({document_id, path, lookup.reason});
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
    forget_entries_without_document(library_name);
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
  if (!kept.empty()) {
    for (const auto& doc : kept)
      utils::append_app_log(fmt::format("[prune_missing_pdf] kept library={} document_id={} path={}: {}", library_name,
                                        doc.document_id, doc.path, doc.reason));
    result.skipped = kept_documents_line(kept);
    utils::append_app_log(fmt::format("[prune_missing_pdf] library={}: {}", library_name, *result.skipped));
  }
  forget_entries_without_document(library_name);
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

#include "library/document_removal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "library/common.h"
#include "library/documents.h"
#include "library/library_info.h"
#include "library/path_terms.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/path_lock.h"
#include "utils/files.h"
#include "metadata/metadata.h"
#include "utils/text.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

using ordered_json = nlohmann::ordered_json;

void to_json(ordered_json& j, const RemoveDocumentResult& r) {
  j = ordered_json::object();
  j["pdf_deleted_from_disk"] = r.pdf_deleted_from_disk;
  if (r.disk_error) j["disk_error"] = *r.disk_error;
  if (r.note) j["note"] = *r.note;
}

std::vector<std::string> path_keys_with_canonical(std::string_view path) {
  auto keys = path_match_keys(path);
  if (auto canonical = canonical_form(fs::path(std::string(path)))) keys.push_back(canonical->native());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

namespace {

// Where a file's directory entry lies: its folder with every link resolved, and its own name (a
// link stays the link, not its target); none when the folder cannot be resolved.
std::optional<fs::path> entry_location(const fs::path& file) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  auto folder = canonical_form(file.parent_path().empty() ? fs::path(".") : file.parent_path());
  if (!folder) return std::nullopt;
  return *folder / name;
}

// Component by component, after the texts' "." and ".." are resolved without the file system.
bool lexically_inside(const fs::path& file, const fs::path& folder) {
  const fs::path f = file.lexically_normal();
  const fs::path r = folder.lexically_normal();
  return path_begins_with(f, r) && !same_path_components(f, r);
}

}  // namespace

bool is_path_inside_folder(std::string_view file, std::string_view folder) {
  const fs::path file_path{std::string(file)};
  const fs::path folder_path{std::string(folder)};
  // Where the entry really lies decides: a path whose text runs through the folder but whose links
  // or ".." lead elsewhere is not inside it, and a folder that is gone holds no file on disk.
  const auto entry = entry_location(file_path);
  const auto root = canonical_form(folder_path);
  if (entry) return root && path_begins_with(*entry, *root) && !same_path_components(*entry, *root);
  // The file's folder is gone too: only the texts can tell (a removal then finds nothing to delete).
  return lexically_inside(file_path, root.value_or(folder_path));
}

namespace {

// Removes from a metadata object the entry of the removed file: its exact key, else the first key
// (ascending) with the same normalised text, and independently its library-relative key.
template <class Map>
bool remove_entry_keys(Map& entries, const std::string& file_path, const std::optional<std::string>& relative) {
  bool changed = entries.erase(file_path) > 0;
  if (!changed) {
    const std::string wanted = normalized_path_text(file_path);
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
  if (relative && entries.erase(*relative) > 0) changed = true;
  return changed;
}

// The key of a file whose canonical form is unknown (a pruned document's PDF is gone from disk):
// its path was joined from the stored root, so the root is then a plain prefix of it.
std::optional<std::string> lexical_relative_path(const std::string& root, const std::string& file_path) {
  const fs::path relative = fs::path(file_path).lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  for (const auto& part : relative)
    if (part == ".." || part == ".") return std::nullopt;
  return relative.generic_string();
}

// The info.json edit goes through the metadata module's locked, atomic rewrite; the older
// per-library abstracts file is edited as plain JSON under its own update lock.
void remove_metadata_entry(std::string_view library_name, const std::string& path) {
  auto file = read_library_abstracts_file(library_name);
  if (!file) return;
  std::optional<std::string> relative;
  if (auto root = resolve_library_root_for_library(library_name); root && *root) {
    if (auto rel = store::to_library_relative_path(**root, path)) {
      relative = utils::to_valid_utf8(*rel);
    } else if (auto lexical = lexical_relative_path(**root, path)) {
      relative = utils::to_valid_utf8(*lexical);
    }
  }
  // The metadata files are JSON: their keys show a name that is not UTF-8 with U+FFFD.
  const std::string file_path = utils::to_valid_utf8(path);
  if (file->filename() == "info.json") {
    (void)metadata::update_library_info_json(library_name, [&](metadata::InfoJsonEntries& entries) -> Result<bool> {
      nlohmann::json keys = nlohmann::json::object();
      for (const auto& [key, _] : entries) keys[key] = nullptr;
      if (!remove_entry_keys(keys, file_path, relative)) return false;
      std::erase_if(entries, [&](const auto& kv) { return !keys.contains(kv.first); });
      return true;
    });
    return;
  }
  auto guard = utils::lock_path_for_update(*file);
  if (!guard) return;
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

Result<std::optional<std::string>> remove_document_from_library(std::string_view library_name,
                                                                std::string_view document_id,
                                                                std::string_view log_tag) {
  fs::path store_path;
  {
    PAPYREL_TRY(auto store, open_library_vector_db(library_name));
    if (!store) return Err("Library database not found");
    store_path = store->path;
  }
  PAPYREL_TRY(auto file_path, store::delete_indexed_document(store_path, document_id));

  if (auto handle = store::find_library(library_name)) {
    if (handle->db_path && same_path_components(*handle->db_path, store_path))
      (void)store::remove_document_chunks_from_memory(*handle, document_id);
  }
  utils::append_app_log(fmt::format("{} library={} document_id={} sqlite={} (vector rows + metadata removed)", log_tag,
                                    library_name, document_id, path_text(store_path)));
  if (file_path) remove_metadata_entry(library_name, *file_path);

  auto dir = store::library_data_dir(library_name);
  if (dir && names_figures_folder(document_id)) {
    const fs::path figures = *dir / "figures" / std::string(document_id);
    std::error_code ec;
    if (fs::symlink_status(figures, ec).type() != fs::file_type::not_found && !ec) fs::remove_all(figures, ec);
  }
  return file_path;
}

Result<RemoveDocumentResult> remove_library_document(const std::string& library_name, const std::string& document_id) {
  if (utils::is_blank(library_name)) return Err("Library name cannot be empty");
  if (utils::is_blank(document_id)) return Err("Document id cannot be empty");
  if (store::is_library_deleted(library_name)) return Err("Library was deleted");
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
    result.note = "Library folder is unknown; the PDF file on disk was not removed.";
  } else if (!is_path_inside_folder(*file_path, *info->folder_path)) {
    result.note = "The indexed path is not inside the library folder; the file on disk was not removed.";
  } else if (::unlink(entry_location(fs::path(*file_path)).value_or(fs::path(*file_path)).c_str()) == 0) {
    result.pdf_deleted_from_disk = true;
    utils::append_app_log(fmt::format("[remove_library_document] deleted PDF on disk {}", *file_path));
  } else {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    result.disk_error = fmt::format("Could not delete file on disk: {}", reason);
    utils::append_app_log(fmt::format("[remove_library_document] WARN remove_file {}: {}", *file_path, reason));
  }
  return result;
}

}  // namespace papyrel::library

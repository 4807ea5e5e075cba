#include "store/library_paths.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <system_error>

#include <nlohmann/json.hpp>

#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_text.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/internal.h"
#include "store/storage.h"

namespace papyrel::store {

namespace fs = std::filesystem;
using internal::path_text;

std::string normalize_library_name(std::string_view name) {
  if (name.size() == 7 && utils::ascii_lower(name) == "default") return "default";
  return std::string(name);
}

Status check_library_name(std::string_view library_name) {
  if (utils::is_blank(library_name)) return Err(ErrorCode::invalid_argument, "Library name cannot be empty");
  if (library_name == "." || library_name.find("..") != std::string_view::npos ||
      library_name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Err(ErrorCode::invalid_argument, fmt::format("Invalid library name for path: {}", library_name));
  }
  if (library_name.size() > kMaxLibraryNameBytes) {
    return Err(ErrorCode::invalid_argument, fmt::format("Library name is too long: {} bytes (at most {})",
                                                        library_name.size(), kMaxLibraryNameBytes));
  }
  return {};
}

Result<fs::path> library_data_dir(std::string_view library_name) {
  PAPYREL_CHECK(check_library_name(library_name));
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  return app_data / "libraries" / fs::path(std::string(library_name));
}

Result<std::string> to_library_relative_path(const fs::path& library_root, const fs::path& file_path) {
  std::error_code ec;
  fs::path root = fs::canonical(library_root, ec);
  if (ec) return Errf("canonicalize root: {}", ec.message());
  fs::path file = fs::canonical(file_path, ec);
  if (ec) return Errf("canonicalize file {}: {}", path_text(file_path), ec.message());

  auto root_it = root.begin();
  auto file_it = file.begin();
  for (; root_it != root.end(); ++root_it, ++file_it) {
    // A trailing empty component ("/lib/") matches anything.
    if (root_it->empty()) continue;
    if (file_it == file.end() || *file_it != *root_it) {
      return Errf("File {} is not under library root {}", path_text(file), path_text(root));
    }
  }
  // The components as their bytes: a backslash is part of a Linux file name, and a name that is
  // not UTF-8 must still name its file.
  std::string relative;
  for (; file_it != file.end(); ++file_it) {
    if (file_it->empty()) continue;
    if (!relative.empty()) relative.push_back('/');
    relative += file_it->native();
  }
  if (relative.empty()) return Err("Empty relative path (file is the root directory?)");
  return relative;
}

Result<std::string> stored_document_path(const fs::path& library_root, const fs::path& file_path) {
  std::error_code ec;
  const fs::path file = fs::canonical(file_path, ec);
  if (ec) return Errf("canonicalize file {}: {}", path_text(file_path), ec.message());
  auto relative = to_library_relative_path(library_root, file);
  if (relative) return relative;
  // Inside the root but the root itself: no document can be stored under that name.
  const fs::path root = fs::canonical(library_root, ec);
  if (!ec && root == file) return relative;
  return file.native();
}

std::string resolve_library_file_path(const std::optional<std::string>& library_root, std::string_view stored_path) {
  fs::path stored{std::string(stored_path)};
  if (stored.is_absolute()) return std::string(stored_path);
  if (!library_root || utils::is_blank(*library_root)) return std::string(stored_path);
  return (fs::path(*library_root) / stored).native();
}

Result<fs::path> common_parent_dir(const std::vector<std::string>& file_paths) {
  if (file_paths.empty()) return Err("No file paths to infer library root");
  std::vector<fs::path> parents;
  for (const auto& p : file_paths) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(p), ec);
    if (ec) continue;
    fs::path parent = canonical.parent_path();
    parents.push_back(parent.empty() || parent == canonical ? canonical : parent);
  }
  if (parents.empty()) return Err("Could not canonicalize any stored file path (files missing?)");

  const fs::path& first = parents.front();
  std::vector<fs::path> first_parts(first.begin(), first.end());
  std::size_t shared = first_parts.size();
  for (std::size_t i = 1; i < parents.size(); ++i) {
    std::size_t n = 0;
    auto it = parents[i].begin();
    while (n < first_parts.size() && it != parents[i].end() && *it == first_parts[n]) {
      ++n;
      ++it;
    }
    shared = std::min(shared, n);
  }
  if (shared >= 1) {
    fs::path folder;
    for (std::size_t i = 0; i < shared; ++i) folder /= first_parts[i];
    if (folder != folder.root_path() || !folder.has_root_path()) return folder;
  }
  return first;
}

std::string strip_verbatim_prefix(std::string_view path) {
  std::string trimmed = utils::trim(path);
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (trimmed.rfind(kUnc, 0) == 0) return "\\\\" + trimmed.substr(kUnc.size());
  if (trimmed.rfind(kVerbatim, 0) == 0) return trimmed.substr(kVerbatim.size());
  return std::string(path);
}

namespace {

bool is_absolute_text(std::string_view value) { return fs::path(std::string(value)).is_absolute(); }

// One document_metadata row as stored. Rows that are already relative are not touched: without a
// recorded root they name nothing, and with one they stay relative to it.
struct MetadataRow {
  std::string document_id;
  std::string stored;
};

// The migration's relative-path rewrite of the rows and its `library_kv` writes commit together,
// so a failure never leaves rows relative to a root that is not recorded. `record_root`: the root
// was inferred and is recorded with the rows (a root the store records already stays as it is).
// A row whose file lies outside the root, or is gone, keeps its absolute path, which resolves
// unchanged.
Status rewrite_rows_relative(Connection& db, const fs::path& root, bool record_root,
                             const std::vector<MetadataRow>& rows) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return Err(st.error());
  auto fail = [&](std::string message) -> Status {
    db.rollback_quietly();
    return Err(std::move(message));
  };
  auto update = db.prepare("UPDATE document_metadata SET file_path = ?1 WHERE document_id = ?2");
  if (!update) return fail("update metadata path: " + update.error());
  for (const auto& row : rows) {
    if (!is_absolute_text(row.stored) || !utils::path_exists(fs::path(row.stored))) continue;
    auto relative = to_library_relative_path(root, fs::path(row.stored));
    if (!relative || *relative == row.stored) continue;
    Status st = update->bind_text(1, *relative);
    if (st) st = update->bind_text(2, row.document_id);
    if (st) st = update->run();
    if (st) st = update->reset();
    if (!st) return fail("update metadata path: " + st.error());
  }
  if (record_root) {
    auto root_stmt = db.prepare("INSERT OR REPLACE INTO library_kv (key, value) VALUES ('library_root', ?1)");
    if (!root_stmt) return fail(root_stmt.error());
    if (auto st = root_stmt->bind_text(1, root.native()); !st) return fail(st.error());
    if (auto st = root_stmt->run(); !st) return fail(st.error());
  }
  if (auto st = db.exec("INSERT OR REPLACE INTO library_kv (key, value) VALUES ('paths_relative_v1', '1')"); !st) {
    return fail(st.error());
  }
  if (auto st = db.exec("COMMIT"); !st) return fail(st.error());
  return {};
}

}  // namespace

Status migrate_paths_relative(const fs::path& db_path, std::string_view library_name) {
  PAPYREL_CHECK(ensure_schema(db_path));
  // Every writer opens the store through here: a root change cut short is finished first.
  PAPYREL_CHECK(finish_library_root_change(db_path, library_name));
  PAPYREL_TRY(Connection db, open_db(db_path));
  if (auto st = db.exec(internal::kCreateLibraryKv); !st) {
    return Errf("library_kv: {}", st.error());
  }
  {
    PAPYREL_TRY(Statement flag, db.prepare("SELECT value FROM library_kv WHERE key = 'paths_relative_v1'"));
    PAPYREL_TRY(bool has_row, flag.step());
    if (has_row && flag.column_text(0) == "1") return {};
  }

  std::optional<std::string> recorded_root;
  {
    PAPYREL_TRY(Statement select, db.prepare("SELECT value FROM library_kv WHERE key = 'library_root'"));
    PAPYREL_TRY(bool has_row, select.step());
    if (has_row && !utils::is_blank(select.column_text(0))) recorded_root = std::string(select.column_text(0));
  }
  std::vector<MetadataRow> rows;
  {
    PAPYREL_TRY(Statement select, db.prepare("SELECT document_id, file_path FROM document_metadata"));
    while (true) {
      PAPYREL_TRY(bool has_row, select.step());
      if (!has_row) break;
      rows.push_back(MetadataRow{std::string(select.column_text(0)), std::string(select.column_text(1))});
    }
  }

  constexpr std::string_view kMarkRelative =
      "INSERT OR REPLACE INTO library_kv (key, value) VALUES ('paths_relative_v1', '1')";
  bool any_absolute = std::any_of(rows.begin(), rows.end(), [](const auto& r) { return is_absolute_text(r.stored); });
  if (!any_absolute) return db.exec(kMarkRelative);

  // A library whose store records its folder keeps it: only a deliberate change of folder moves
  // it (set_library_root). Its absolute rows inside the folder become relative; those outside it (a
  // PDF imported from another folder) keep their absolute path. Only a store from before relative
  // paths, which records no folder, has its root inferred from its files.
  fs::path root;
  if (recorded_root) {
    std::error_code ec;
    root = fs::canonical(fs::path(*recorded_root), ec);
    if (ec || !fs::is_directory(root, ec)) return db.exec(kMarkRelative);
  } else {
    std::vector<std::string> files;
    files.reserve(rows.size());
    for (const auto& row : rows)
      if (is_absolute_text(row.stored)) files.push_back(row.stored);
    auto inferred = common_parent_dir(files);
    if (!inferred) {
      // No stored file exists any more: nothing can be made relative, and the absolute paths
      // resolve as they are. Mark the store done rather than failing every later open.
      bool none_exists = std::none_of(files.begin(), files.end(), [](const auto& p) { return utils::path_exists(fs::path(p)); });
      if (none_exists) return db.exec(kMarkRelative);
      return Errf("infer root: {}", inferred.error());
    }
    std::error_code ec;
    root = fs::canonical(*inferred, ec);
    if (ec) return Errf("canonicalize inferred root: {}", ec.message());
  }

  PAPYREL_CHECK(rewrite_rows_relative(db, root, !recorded_root, rows));
  db.close();

  PAPYREL_CHECK(relativize_info_json_paths(library_name, root));
  PAPYREL_CHECK(relativize_failed_import_paths(library_name, root));
  utils::append_app_log(fmt::format("[library_paths] migrated to relative paths library={} root={}", library_name,
                                    path_text(root)));
  return {};
}

namespace {

Result<std::optional<std::string>> read_if_present(const fs::path& file, std::string_view label) {
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return std::optional<std::string>{};
  auto text = utils::read_file(file);
  if (!text) return Errf("Read {}: {}", label, text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

namespace {

// The stored value a library file keeps after its root moved from `old_root` to `new_root`, or
// nothing when it stays as it is: a relative value whose file exists under the old root becomes
// relative to the new root when the file lies under it, else the file's absolute path. Absolute
// values resolve unchanged, and a relative value whose file is gone keeps following the root (the
// folder itself was moved).
std::optional<std::string> rebased_value(std::string_view stored, const fs::path& old_root, const fs::path& new_root) {
  if (stored.empty() || is_absolute_text(stored)) return std::nullopt;
  std::error_code ec;
  const fs::path file = fs::absolute(old_root / fs::path(std::string(stored)), ec);
  if (ec || !utils::path_exists(file)) return std::nullopt;
  std::string value;
  if (auto relative = to_library_relative_path(new_root, file)) {
    value = std::move(*relative);
  } else {
    value = file.native();
  }
  if (value == stored) return std::nullopt;
  return value;
}

using NameRemap = std::function<std::optional<std::string>(const std::string&)>;

// info.json with its entries renamed by `remap`, or none when no name changes (also for a file that
// is not a JSON object, which is left as it stands). Entries are renamed as text: the store does
// not know the records, so it must not decode and encode them again (that would sort their
// members and respell numbers). Entries are taken in byte order of their old names (the order
// every writer of the file keeps) and written in byte order of the new ones. Two names of one
// file (the absolute name and the relative one it becomes) meet: the later in that order stands.
std::optional<std::string> renamed_info_json(std::string_view text, const NameRemap& remap) {
  auto members = utils::read_object_member_texts(text);
  if (!members) return std::nullopt;
  std::stable_sort(members->begin(), members->end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::map<std::string, std::string> entries;
  bool changed = false;
  for (auto& m : *members) {
    std::string name = std::move(m.name);
    // The new name as JSON shows it: a file name that is not UTF-8 gets U+FFFD.
    if (auto to = remap(name); to && utils::to_valid_utf8(*to) != name) {
      name = utils::to_valid_utf8(*to);
      changed = true;
    }
    entries.insert_or_assign(std::move(name), utils::relayout_json_value(m.value_text, 2));
  }
  if (!changed) return std::nullopt;
  std::string out;
  utils::JsonObjectWriter writer(out, 0);
  for (const auto& [name, value] : entries) writer.member(name) += value;
  writer.close();
  return out;
}

// failed_import_pdfs.json with its `path` values remapped, or none when none changes (also when
// the file holds no `entries` array). "Parse failed_import: {}" for a file that is not JSON.
Result<std::optional<std::string>> remapped_failed_import_log(std::string_view text, const NameRemap& remap) {
  auto parsed = utils::parse_json(text);
  if (!parsed) return Errf("Parse failed_import: {}", parsed.error());
  if (!parsed->is_object()) return std::optional<std::string>{};
  auto entries = parsed->find("entries");
  if (entries == parsed->end() || !entries->is_array()) return std::optional<std::string>{};
  bool changed = false;
  for (auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    if (auto remapped = remap(path->get_ref<const std::string&>())) {
      *path = utils::to_valid_utf8(*remapped);
      changed = true;
    }
  }
  if (!changed) return std::optional<std::string>{};
  return std::optional<std::string>(utils::to_pretty_json(*parsed));
}

// The two library files whose names follow the library root, each with the lock its every writer
// takes (the same as the info.json module's and the import logs'), so no entry written meanwhile
// is lost.
struct LibraryFile {
  fs::path path;
  std::string_view label;  // as the error texts name it
  bool info_json = false;
};

Result<std::vector<LibraryFile>> library_root_files(std::string_view library_name) {
  PAPYREL_TRY(fs::path dir, library_data_dir(library_name));
  return std::vector<LibraryFile>{{dir / "info.json", "info.json", true},
                                  {dir / "failed_import_pdfs.json", "failed_import", false}};
}

// The file's update lock, seen by other processes too; none while the library has no data folder
// (no file to rename, nor a place for the lock file).
Result<std::optional<utils::PathLock>> lock_library_file(const LibraryFile& file) {
  if (!utils::is_directory(file.path.parent_path())) return std::optional<utils::PathLock>{};
  auto lock = utils::lock_path_for_update(file.path);
  if (!lock) return Errf("Write {}: {}", file.label, lock.error());
  return std::optional<utils::PathLock>(std::move(*lock));
}

// The file's new text under `remap`, or none when it stays as it is (missing, not JSON that names
// files, or nothing renamed).
Result<std::optional<std::string>> remapped_file_text(const LibraryFile& file, const NameRemap& remap) {
  PAPYREL_TRY(auto text, read_if_present(file.path, file.label));
  if (!text) return std::optional<std::string>{};
  if (file.info_json) return renamed_info_json(*text, remap);
  return remapped_failed_import_log(*text, remap);
}

Status rewrite_library_file(const LibraryFile& file, const NameRemap& remap) {
  PAPYREL_TRY(auto guard, lock_library_file(file));
  PAPYREL_TRY(auto text, remapped_file_text(file, remap));
  if (!text) return {};
  if (auto st = utils::write_file_atomic(file.path, *text); !st) return Errf("Write {}: {}", file.label, st.error());
  return {};
}

Status rewrite_library_files(std::string_view library_name, const NameRemap& remap) {
  PAPYREL_TRY(auto files, library_root_files(library_name));
  for (const auto& file : files) PAPYREL_CHECK(rewrite_library_file(file, remap));
  return {};
}

NameRemap relativize_remap(const fs::path& root) {
  return [root](const std::string& name) -> std::optional<std::string> {
    if (!is_absolute_text(name)) return std::nullopt;
    if (auto relative = to_library_relative_path(root, fs::path(name))) return std::move(*relative);
    return std::nullopt;
  };
}

NameRemap rebase_remap(const fs::path& old_root, const fs::path& new_root) {
  return [old_root, new_root](const std::string& name) { return rebased_value(name, old_root, new_root); };
}

NameRemap map_remap(const std::map<std::string, std::string>& names) {
  return [&names](const std::string& name) -> std::optional<std::string> {
    auto it = names.find(name);
    if (it == names.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

Status relativize_info_json_paths(std::string_view library_name, const fs::path& root) {
  PAPYREL_TRY(auto files, library_root_files(library_name));
  return rewrite_library_file(files[0], relativize_remap(root));
}

Status relativize_failed_import_paths(std::string_view library_name, const fs::path& root) {
  PAPYREL_TRY(auto files, library_root_files(library_name));
  return rewrite_library_file(files[1], relativize_remap(root));
}

Status rebase_library_files(std::string_view library_name, const fs::path& old_root, const fs::path& new_root) {
  return rewrite_library_files(library_name, rebase_remap(old_root, new_root));
}

// ---- a root change as one change ----------------------------------------------------------

namespace {

// The names of one file that a root change renames, old to new; the journal records them so that
// a change cut short is finished by renaming exactly these, whatever the files hold by then.
using NameMap = std::map<std::string, std::string>;

Result<NameMap> renamed_names(const LibraryFile& file, const NameRemap& remap) {
  NameMap names;
  PAPYREL_TRY(auto text, read_if_present(file.path, file.label));
  if (!text) return names;
  if (file.info_json) {
    auto members = utils::read_object_member_texts(*text);
    if (!members) return names;
    for (const auto& m : *members)
      if (auto to = remap(m.name); to && utils::to_valid_utf8(*to) != m.name) names[m.name] = utils::to_valid_utf8(*to);
    return names;
  }
  auto parsed = utils::parse_json(*text);
  if (!parsed) return Errf("Parse failed_import: {}", parsed.error());
  if (!parsed->is_object() || !parsed->contains("entries") || !(*parsed)["entries"].is_array()) return names;
  for (const auto& entry : (*parsed)["entries"]) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
    const auto& path = entry["path"].get_ref<const std::string&>();
    if (auto to = remap(path)) names[path] = utils::to_valid_utf8(*to);
  }
  return names;
}

}  // namespace

struct LibraryFilesRebase::Held {
  std::vector<LibraryFile> files;
  std::vector<std::optional<utils::PathLock>> locks;
  std::vector<NameMap> names;  // per file
  std::vector<utils::PreparedFile> prepared;
};

LibraryFilesRebase::LibraryFilesRebase() = default;
LibraryFilesRebase::LibraryFilesRebase(LibraryFilesRebase&&) noexcept = default;
LibraryFilesRebase& LibraryFilesRebase::operator=(LibraryFilesRebase&&) noexcept = default;
LibraryFilesRebase::~LibraryFilesRebase() = default;

bool LibraryFilesRebase::empty() const {
  return !held_ || std::all_of(held_->names.begin(), held_->names.end(), [](const NameMap& m) { return m.empty(); });
}

std::string LibraryFilesRebase::journal() const {
  nlohmann::json j = nlohmann::json::object();
  if (held_) {
    for (std::size_t i = 0; i < held_->files.size(); ++i) j[std::string(held_->files[i].label)] = held_->names[i];
  }
  return j.dump();
}

Result<LibraryFilesRebase> plan_library_files_rebase(std::string_view library_name, const fs::path& old_root,
                                                     const fs::path& new_root) {
  LibraryFilesRebase plan;
  plan.held_ = std::make_unique<LibraryFilesRebase::Held>();
  auto& held = *plan.held_;
  PAPYREL_TRY(held.files, library_root_files(library_name));
  const NameRemap remap = rebase_remap(old_root, new_root);
  for (const auto& file : held.files) {
    PAPYREL_TRY(auto lock, lock_library_file(file));
    held.locks.push_back(std::move(lock));
    PAPYREL_TRY(NameMap names, renamed_names(file, remap));
    if (!names.empty()) {
      PAPYREL_TRY(auto text, remapped_file_text(file, map_remap(names)));
      if (text) {
        // Written now, in place later: a file that cannot be written fails the change before
        // anything of it is done.
        auto prepared = utils::PreparedFile::prepare(file.path, *text);
        if (!prepared) return Errf("Write {}: {}", file.label, prepared.error());
        held.prepared.push_back(std::move(*prepared));
      }
    }
    held.names.push_back(std::move(names));
  }
  return plan;
}

Status LibraryFilesRebase::commit() {
  if (!held_) return {};
  for (auto& prepared : held_->prepared) {
    if (auto st = prepared.commit(); !st) return Err(st.error());
  }
  held_->prepared.clear();
  return {};
}

Status complete_library_files_rebase(std::string_view library_name, std::string_view journal) {
  auto parsed = utils::parse_json(journal);
  if (!parsed || !parsed->is_object()) return {};
  PAPYREL_TRY(auto files, library_root_files(library_name));
  for (const auto& file : files) {
    auto it = parsed->find(std::string(file.label));
    if (it == parsed->end() || !it->is_object()) continue;
    NameMap names;
    for (const auto& [from, to] : it->items())
      if (to.is_string()) names[from] = to.get<std::string>();
    if (names.empty()) continue;
    PAPYREL_CHECK(rewrite_library_file(file, map_remap(names)));
  }
  return {};
}

namespace internal {

Result<std::optional<std::string>> rebase_document_paths(Connection& db, std::string_view new_root) {
  std::optional<std::string> old_root;
  {
    PAPYREL_TRY(Statement select, db.prepare("SELECT value FROM library_kv WHERE key = 'library_root'"));
    PAPYREL_TRY(bool has_row, select.step());
    if (has_row) old_root = std::string(select.column_text(0));
  }
  if (!old_root || utils::is_blank(*old_root) || *old_root == new_root) return std::optional<std::string>{};

  std::vector<std::pair<std::string, std::string>> updates;
  {
    const fs::path old_dir{*old_root};
    const fs::path new_dir{std::string(new_root)};
    PAPYREL_TRY(Statement select, db.prepare("SELECT document_id, file_path FROM document_metadata"));
    while (true) {
      PAPYREL_TRY(bool has_row, select.step());
      if (!has_row) break;
      if (auto value = rebased_value(select.column_text(1), old_dir, new_dir)) {
        updates.emplace_back(std::string(select.column_text(0)), std::move(*value));
      }
    }
  }
  PAPYREL_TRY(Statement update, db.prepare("UPDATE document_metadata SET file_path = ?1 WHERE document_id = ?2"));
  for (const auto& [document_id, value] : updates) {
    PAPYREL_CHECK(update.bind_text(1, value));
    PAPYREL_CHECK(update.bind_text(2, document_id));
    PAPYREL_CHECK(update.run());
    PAPYREL_CHECK(update.reset());
  }
  return old_root;
}

}  // namespace internal

}  // namespace papyrel::store

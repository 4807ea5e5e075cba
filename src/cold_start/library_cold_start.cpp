/*
 * Sets up the first paper libraries from bundled template folders and leaves the actual import to
 * the interface. ensure_cold_start_libraries is the driver: it returns early when libraries or the
 * skip flag exist, then takes a lock, lists the libraries again and copies the templates. The
 * sorted names that copy_template_dir returns feed each later step: library creation, selection,
 * seeding and the pending list. Errors up to and including the copying go back to the caller,
 * while those after it are logged and the sequence goes on.
 */
#include "cold_start/library_cold_start.h"

#include <algorithm>

#include <fmt/format.h>

#include "cold_start/seeds.h"
#include "cold_start/templates_root.h"
#include "import/cold_start_files.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "store/library_manager.h"

namespace papyrel::cold_start {

namespace fs = std::filesystem;
using import::ColdStartLibrary;

namespace {

constexpr std::string_view kTemplatePrefix = "template-";

// Metadata of an existing chemistry template library, topped up on every start.
void top_up_existing_metadata(const std::vector<std::string>& names) {
  // This one name is the gate, but the seeding below receives the full list of names.
  if (std::find(names.begin(), names.end(), "template-chemistry") == names.end()) return;
  // With no app-data folder set there is nowhere to seed, and the function returns without a log
  // line.
  auto app_data = utils::app_data_dir_if_set();
  if (!app_data) return;
  auto root = get_templates_root_path();
  if (!root) {
    utils::log_stderr(
        fmt::format("[cold_start] resolve templates for existing library metadata (non-fatal): {}", root.error()));
    return;
  }
  if (auto seeded = seed_library_metadata(*root, *app_data, names); !seeded)
    utils::log_stderr(fmt::format("[cold_start] seed existing library metadata (non-fatal): {}", seeded.error()));
}

// Writes the list for the interface and emits it; failures are printed and passed over.
void hand_over(kernel::AppHandle& app, bool emit_event, const fs::path& app_data,
               const std::vector<ColdStartLibrary>& pending) {
  nlohmann::ordered_json list = pending;
  const fs::path path = app_data / import::kColdStartPendingFile;
  // Atomic, so an interrupted start never leaves a half list the interface would fail to read.
  if (auto st = utils::write_file_atomic(path, list.dump()); !st) {
    utils::log_stderr(fmt::format("[cold_start] write pending file failed: {}", st.error()));
  } else {
    utils::log_stderr(fmt::format("[cold_start] wrote {} ({} library/ies) for frontend to run import",
                                  path_display(path), pending.size()));
    utils::append_app_log(fmt::format("[cold_start] wrote pending for {} library(ies)", pending.size()));
  }
  // Emitted even when writing the file failed, so a listening interface can still receive the
  // list. Event and file carry the same JSON value.
  if (emit_event) app.emit("cold-start-import", list);
}

}  // namespace

// Works depth first and merges into a destination that already exists, because create_directories
// accepts an existing folder. The first error ends the whole copy and leaves what was copied so
// far.
Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  if (!utils::is_directory(source)) return Errf("Source is not a directory: {}", path_display(source));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return Errf("Failed to create {}: {}", path_display(destination), ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return Errf("Failed to read_dir {}: {}", path_display(source), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("read_dir entry: {}", ec.message());
    const fs::path target = destination / it->path().filename();
    std::error_code type_ec;
    // An entry whose type cannot be read counts as no directory and falls through to copy_file,
    // which then reports the error. Its own error codes keep the iterator's ec untouched.
    if (it->is_directory(type_ec)) {
      PAPYREL_CHECK(copy_dir_recursive(it->path(), target));
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec)
      return Errf("Failed to copy {} -> {}: {}", path_display(it->path()), path_display(target), copy_ec.message());
  }
  // Needed after the loop because a failed increment makes the iterator equal to end; without it a
  // partly read folder would pass for a complete copy.
  if (ec) return Errf("read_dir entry: {}", ec.message());
  return {};
}

// The result holds just the names copied by this call, not those whose copy was already there, and
// the caller creates libraries from this result alone.
Result<std::vector<std::string>> copy_template_dir(const fs::path& templates_root, const fs::path& app_data) {
  const fs::path copies = app_data / import::kTemplateCopiesFolder;
  std::error_code ec;
  fs::create_directories(copies, ec);
  if (ec) return Errf("Failed to create templates dir: {}", ec.message());
  fs::directory_iterator it(templates_root, ec);
  if (ec) return Errf("Failed to read templates: {}", ec.message());

  std::vector<std::string> copied;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("read_dir entry: {}", ec.message());
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string raw = it->path().filename().string();
    const std::optional<std::string> name = utils::is_valid_utf8(raw) ? std::optional(raw) : std::nullopt;
    // The name becomes a library name and part of the pending records, and the JSON library's dump
    // throws by default on text that is not UTF-8. Ruling out the empty name also makes the [0]
    // below valid.
    if (!name || name->empty()) return Errf("Invalid library dir name: {}", debug_some(name));
    // A hidden folder (version-control or editor data) is no library and must not stop the rest.
    if ((*name)[0] == '.') {
      utils::log_stderr(fmt::format("[cold_start] skip hidden dir {} in templates root", debug_some(name)));
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "template-chemistry" passes, "documents" and "my-template-x" do not.
    if (name->rfind(kTemplatePrefix, 0) != 0) {
      utils::log_stderr(
          fmt::format("[cold_start] skip non-paper-template dir {} (not a bundled library)", debug_some(name)));
      continue;
    }
    const fs::path destination = copies / *name;
    // symlink_status looks at the entry itself, so even a link with a missing target counts as an
    // existing copy and is left alone.
    if (fs::exists(fs::symlink_status(destination, type_ec))) {
      utils::log_stderr(fmt::format("[cold_start] skip template {} (already exists)", *name));
      continue;
    }
    if (auto st = copy_dir_recursive(it->path(), destination); !st)
      return Errf("Copy {} -> {}: {}", path_display(it->path()), path_display(destination), st.error());
    utils::log_stderr(fmt::format("[cold_start] copied template: {} -> {}", *name, path_display(destination)));
    copied.push_back(*name);
  }
  if (ec) return Errf("read_dir entry: {}", ec.message());
  // Directory iteration has no fixed order; sorting makes creation, selection and the pending list
  // come out the same on each system.
  std::sort(copied.begin(), copied.end());
  return copied;
}

Status ensure_cold_start_libraries(kernel::AppHandle& app, bool emit_event) {
  PAPYREL_TRY(auto names, store::list_library_names());
  utils::log_stderr(fmt::format("[cold_start] ensure_cold_start_libraries: list_libraries() = {}", debug_list(names)));
  utils::append_app_log(fmt::format("[cold_start] list_libraries = {}", debug_list(names)));
  // The usual case of a later start: it returns before the skip flag, the templates root or the
  // lock is touched.
  if (!names.empty()) {
    top_up_existing_metadata(names);
    utils::log_stderr(fmt::format("[cold_start] skip (already have {} library/ies)", names.size()));
    return {};
  }

  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  std::error_code ec;
  // Reached only with no libraries present. The flag's existence is what counts, its content is
  // not read.
  if (fs::exists(fs::symlink_status(app_data / import::kSkipColdStartFlagFile, ec))) {
    utils::log_stderr("[cold_start] skip template library reseed (user previously removed all libraries)");
    return {};
  }
  PAPYREL_TRY(fs::path root, get_templates_root_path());
  utils::log_stderr(
      fmt::format("[cold_start] app_data_dir = {}, templates_root = {}", path_display(app_data), path_display(root)));

  // Two windows starting at once on a new app-data folder: the first makes the template libraries
  // and the list of their imports, the second then finds the libraries made. The lock is the
  // pending list's, which the window taking the list holds too.
  auto guard = utils::lock_path_for_update(app_data / import::kColdStartPendingFile);
  // The guard is a local of this function and so lives until it returns, which keeps the lock held
  // through the copying and the writing of the pending list in hand_over.
  if (!guard) return Errf("Lock first-run templates: {}", guard.error());
  // The earlier listing was made without the lock and may be out of date by now, so the decision
  // is taken again on a fresh one.
  PAPYREL_TRY(names, store::list_library_names());
  if (!names.empty()) {
    utils::log_stderr(fmt::format("[cold_start] skip (another window made {} library/ies)", names.size()));
    return {};
  }

  PAPYREL_TRY(auto copied, copy_template_dir(root, app_data));
  // Also the case when each template already had its copy. Returning here leaves the selection and
  // any existing pending list as they are.
  if (copied.empty()) {
    utils::log_stderr("[cold_start] no template subdirs found, skipping import");
    return {};
  }
  for (const auto& name : copied) {
    // A name whose creation failed stays in the list, so it is still selected, seeded and handed
    // over for import.
    if (auto st = store::ensure_library(name); !st)
      utils::log_stderr(fmt::format("[cold_start] create_library({}) failed: {}", name, st.error()));
  }
  // Comes after the creation loop, so that the selection names libraries that have been created.
  if (auto st = store::set_selected_paper_libraries(copied); !st)
    utils::log_stderr(fmt::format("[cold_start] set_selected_libraries failed: {}", st.error()));
  if (auto st = seed_writing_search_cache(root, copied); !st)
    utils::log_stderr(fmt::format("[cold_start] seed writing search cache (non-fatal): {}", st.error()));
  if (auto seeded = seed_library_metadata(root, app_data, copied); !seeded)
    utils::log_stderr(fmt::format("[cold_start] seed library metadata (non-fatal): {}", seeded.error()));

  std::vector<ColdStartLibrary> pending;
  // Each record pairs the library name with its copy under app data, not with the folder in the
  // templates root: "template-chemistry" points to the folder of that name inside
  // kTemplateCopiesFolder.
  for (const auto& name : copied)
    pending.push_back({name, path_display(app_data / import::kTemplateCopiesFolder / name)});
  // Kept last because the list is the signal to import: by then creation, selection and seeding
  // have all been attempted.
  hand_over(app, emit_event, app_data, pending);
  return {};
}

}  // namespace papyrel::cold_start

/*
 * Picks a reference manager's attachment folder by gathering candidate folders and keeping the one
 * with the most PDFs. The command lower-cases the key, resolves the user's folders and hands the
 * search to a blocking task. There, starts_for supplies walk roots and fixed candidates,
 * walk_for_candidates adds what it finds below the roots, and count_pdfs supplies the number they
 * are ranked by. Nothing is kept between calls, and folders are told apart by their folder_key
 * text. Folders that cannot be read are passed over or show up as a status, not as an Err.
 */
#include "scholarly/reference_manager.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include "utils/files.h"
#include "utils/task_pool.h"
#include "utils/text.h"

namespace papyrel::scholarly {

namespace fs = std::filesystem;

namespace {

// Measured in queue entries taken, repeats included, so overlapping starting points use up part of
// it.
constexpr std::size_t kMaxWalkFolders = 3000;
constexpr std::size_t kMaxCountFolders = 3000;
constexpr int kMaxOpenDepth = 4;
// Whole names in lower case, because is_skipped_folder lower-cases the name before comparing.
// "Libraries" is therefore not caught by "library".
constexpr std::array<std::string_view, 6> kSkippedFolders = {".git", "target", ".trash", ".cache", "library",
                                                             "node_modules"};

enum class Manager { kZotero, kEndNote, kNoteExpress };

// The match is exact, so a caller with a key like "Zotero" must lower-case it first.
std::optional<Manager> manager_of(std::string_view key) {
  if (key == "zotero") return Manager::kZotero;
  if (key == "endnote") return Manager::kEndNote;
  if (key == "noteexpress") return Manager::kNoteExpress;
  return std::nullopt;
}

// A folder as the visited sets know it: its path text without "." parts or a trailing separator.
// Letter case is kept: on Linux two names that differ in case are two folders.
std::string folder_key(const fs::path& folder) {
  std::string text = utils::to_valid_utf8(folder.lexically_normal().string());
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// A path that ends in a separator has an empty filename, which would make name_of return nothing
// and recognised miss the folder.
fs::path without_trailing_separator(const fs::path& p) { return fs::path(folder_key(p)); }

std::string name_of(const fs::path& p) { return p.filename().string(); }

// Decides by the folder's name and what lies around it, not by its contents. Names are tested
// before files, so the disk is asked just about folders whose name already fits.
bool recognised(Manager manager, const fs::path& folder) {
  const std::string name = name_of(folder);
  const std::string lower = utils::ascii_lower(name);
  switch (manager) {
    case Manager::kZotero:
      // "storage" is a common folder name; the database beside it is what ties it to Zotero.
      return name == "storage" && utils::is_regular_file(folder.parent_path() / "zotero.sqlite");
    case Manager::kEndNote: {
      if (lower != "pdf") return false;
      const fs::path parent = folder.parent_path();
      const std::string parent_name = name_of(parent);
      // ".data" is 5 bytes long, the same length that is cut off below to get the library's name:
      // for "Refs.Data/PDF" the stem is "Refs", and "Refs.enl" must lie next to "Refs.Data".
      if (parent_name.size() < 5 || !utils::ascii_lower(parent_name).ends_with(".data")) return false;
      const fs::path grandparent = parent.parent_path();
      if (grandparent.empty() || grandparent == parent) return false;
      return utils::is_regular_file(grandparent / (parent_name.substr(0, parent_name.size() - 5) + ".enl"));
    }
    case Manager::kNoteExpress:
      // ".attachments" is 12 bytes long. The general name "fulltext" is accepted when
      // "noteexpress" occurs somewhere in the folder's path, in any letter case.
      return (lower.size() >= 12 && lower.ends_with(".attachments")) ||
             (lower == "fulltext" && utils::ascii_lower(folder.string()).find("noteexpress") != std::string::npos);
  }
  return false;
}

bool is_skipped_folder(const std::string& name) {
  const std::string lower = utils::ascii_lower(name);
  for (std::string_view skipped : kSkippedFolders)
    if (lower == skipped) return true;
  return false;
}

// The entries of a folder, links left out. A folder that cannot be opened gives its error.
struct FolderEntry {
  fs::path path;
  bool is_folder = false;
};
std::vector<FolderEntry> read_entries(const fs::path& folder, std::error_code& open_error) {
  std::vector<FolderEntry> entries;
  fs::directory_iterator it(folder, open_error);
  if (open_error) return entries;
  std::error_code ec;
  // If reading fails partway, the entries gathered so far are returned and open_error stays clear,
  // so callers treat the folder as opened.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // symlink_status looks at the link itself, not its target. Leaving links out here keeps both
    // the walk and the count from circling through a link back to a parent folder.
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || fs::is_symlink(status)) continue;
    entries.push_back({it->path(), fs::is_directory(status)});
  }
  return entries;
}

struct Starts {
  std::vector<fs::path> search_roots;
  std::vector<fs::path> direct_candidates;
};

// Direct candidates skip the recognised test, so a Zotero storage folder is counted even without
// zotero.sqlite beside it. Absent Documents or Desktop folders add no entries. The narrower folder
// is listed before the broader one that contains it.
Starts starts_for(Manager manager, const fs::path& home, const std::optional<fs::path>& documents,
                  const std::optional<fs::path>& desktop) {
  Starts s;
  switch (manager) {
    case Manager::kZotero:
      s.search_roots.push_back(home / "Zotero");
      if (documents) s.search_roots.push_back(*documents / "Zotero");
      s.direct_candidates.push_back(home / "Zotero" / "storage");
      if (documents) s.direct_candidates.push_back(*documents / "Zotero" / "storage");
      break;
    case Manager::kEndNote:
      s.search_roots.push_back(home / "EndNote");
      if (documents) s.search_roots.insert(s.search_roots.end(), {*documents / "EndNote", *documents});
      if (desktop) s.search_roots.push_back(*desktop);
      break;
    case Manager::kNoteExpress:
      s.search_roots.push_back(home / "NoteExpress");
      if (documents) {
        s.search_roots.insert(s.search_roots.end(), {*documents / "NoteExpress", *documents});
        s.direct_candidates.push_back(*documents / "NoteExpress" / "Libraries" / "FullText");
        s.direct_candidates.push_back(*documents / "NoteExpress" / "FullText");
      }
      break;
  }
  for (auto* list : {&s.search_roots, &s.direct_candidates})
    for (fs::path& p : *list) p = without_trailing_separator(p);
  return s;
}

// Breadth-first walk from the roots; the recognised folders in the order found.
std::vector<fs::path> walk_for_candidates(Manager manager, const std::vector<fs::path>& roots,
                                          bool& permission_denied) {
  std::vector<fs::path> found;
  std::deque<std::pair<fs::path, int>> queue;
  for (const fs::path& root : roots) queue.emplace_back(root, 0);
  std::set<std::string> visited;
  std::size_t taken = 0;
  while (!queue.empty() && taken < kMaxWalkFolders) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    ++taken;
    // The roots are queued first, at depth 0, so a folder reachable twice is handled at its
    // smaller depth. With EndNote, Documents/EndNote is taken as a root, and its second appearance
    // at depth 1 below Documents is dropped here.
    if (!visited.insert(folder_key(folder)).second) continue;
    if (recognised(manager, folder)) {
      found.push_back(folder);
      continue;
    }
    // This comes after the recognised test, so a folder at depth 5 can still become a candidate,
    // but its entries are not read.
    if (depth > kMaxOpenDepth) continue;
    std::error_code open_error;
    const auto entries = read_entries(folder, open_error);
    // A starting folder that does not exist is ordinary and sets nothing. One refused folder sets
    // the flag for the rest of the search.
    if (open_error == std::errc::permission_denied || open_error == std::errc::operation_not_permitted)
      permission_denied = true;
    for (const FolderEntry& entry : entries) {
      if (!entry.is_folder) {
        // A library file points to its attachments: "Refs.enl" gives "Refs.Data/PDF". The path may
        // not exist, or the walk may reach it again by itself; the caller drops missing folders
        // and repeats.
        if (manager == Manager::kEndNote && utils::ascii_lower(entry.path.extension().string()) == ".enl")
          found.push_back(fs::path(entry.path).replace_extension("Data") / "PDF");
        continue;
      }
      if (is_skipped_folder(name_of(entry.path))) continue;
      queue.emplace_back(entry.path, depth + 1);
    }
  }
  return found;
}

// PDFs below the folder (depth-first, links not followed, at most kMaxCountFolders folders).
std::uint32_t count_pdfs(const fs::path& candidate) {
  std::uint32_t count = 0;
  // Unlike the search walk, the count has no depth limit and passes over no folder names; the
  // folder limit alone bounds it.
  std::vector<fs::path> stack{candidate};
  std::size_t taken = 0;
  while (!stack.empty() && taken < kMaxCountFolders) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    ++taken;
    std::error_code open_error;
    // A folder that cannot be opened yields no entries and adds nothing to the count.
    for (const FolderEntry& entry : read_entries(folder, open_error)) {
      if (entry.is_folder)
        stack.push_back(entry.path);
      else if (utils::ascii_lower(entry.path.extension().string()) == ".pdf" &&
               count < std::numeric_limits<std::uint32_t>::max())
        ++count;
    }
  }
  return count;
}

// The folder named by XDG_<name>_DIR in user-dirs.dirs, else home/<fallback>; nothing when it is
// set to the home folder itself.
std::optional<fs::path> xdg_user_dir(const fs::path& home, std::string_view name, std::string_view fallback) {
  fs::path config = home / ".config";
  // A relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') config = xdg;
  std::ifstream in(config / "user-dirs.dirs");
  const std::string prefix = "XDG_" + std::string(name) + "_DIR=";
  std::string line;
  // The first line with a usable value decides. If the file is missing, the loop never runs and
  // the fallback is returned, whether or not that folder exists.
  while (std::getline(in, line)) {
    const std::string trimmed = utils::trim(line);
    if (trimmed.rfind(prefix, 0) != 0) continue;
    std::string value = trimmed.substr(prefix.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    fs::path dir;
    if (value == "$HOME" || value == "$HOME/")
      return std::nullopt;
    else if (value.rfind("$HOME/", 0) == 0)
      dir = home / value.substr(6);
    else if (!value.empty() && value.front() == '/')
      dir = value;
    else
      continue;  // not a form the file allows; the default applies
    // Catches other spellings of home, such as "$HOME/." or its absolute path. Otherwise a search
    // of Documents would start from the whole home folder.
    if (folder_key(dir) == folder_key(home)) return std::nullopt;
    return dir;
  }
  return home / std::string(fallback);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ReferenceManagerFolderResult& result) {
  j = nlohmann::ordered_json{{"status", result.status},
                             {"folder_path", result.folder_path ? nlohmann::ordered_json(*result.folder_path)
                                                                : nlohmann::ordered_json(nullptr)},
                             {"pdf_count", result.pdf_count}};
}

// Direct candidates go ahead of the walked ones, which matters when counts are equal.
ReferenceManagerFolderResult find_reference_manager_folder(std::string_view manager_key, const fs::path& home,
                                                           const std::optional<fs::path>& documents,
                                                           const std::optional<fs::path>& desktop) {
  const auto manager = manager_of(manager_key);
  if (!manager) return {"unsupported_manager", std::nullopt, 0};
  const Starts starts = starts_for(*manager, home, documents, desktop);
  bool permission_denied = false;
  std::vector<fs::path> candidates = starts.direct_candidates;
  for (fs::path& found : walk_for_candidates(*manager, starts.search_roots, permission_denied))
    candidates.push_back(std::move(found));

  std::set<std::string> counted;
  bool examined = false;
  std::optional<fs::path> best;
  std::uint32_t best_count = 0;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // Fixed candidates and paths derived from .enl files are unchecked until here; an error also
    // counts as not being a folder.
    if (!fs::is_directory(candidate, ec)) continue;
    if (!counted.insert(folder_key(candidate)).second) continue;
    examined = true;
    const std::uint32_t count = count_pdfs(candidate);
    // The comparison is strict: with counts 12, 40 and 40 the second folder wins. Since best_count
    // starts at 0, a folder without PDFs is never chosen.
    if (count > best_count) {
      best = candidate;
      best_count = count;
    }
  }
  if (best) return {"found", utils::to_valid_utf8(best->string()), best_count};
  // The order matters: a candidate that was counted outranks a refused folder elsewhere, so
  // "permission_denied" means that no candidate was there to count.
  if (examined) return {"no_local_pdfs", std::nullopt, 0};
  if (permission_denied) return {"permission_denied", std::nullopt, 0};
  return {"not_found", std::nullopt, 0};
}

Result<UserFolders> user_folders() {
  UserFolders folders;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folders.home = home;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The strings in the passwd entry point into this buffer, so pw_dir has to be copied into
    // folders.home before the block ends. A record too large for the buffer gives a nonzero rc and
    // ends in the error below.
    std::vector<char> buffer(16384);
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
      return Err("Could not determine the user home folder: HOME is not set to an absolute path and the user "
                 "database names no home folder");
    folders.home = found->pw_dir;
  }
  // Done before the XDG lookups, which build their paths on the home folder.
  folders.home = without_trailing_separator(folders.home);
  folders.documents = xdg_user_dir(folders.home, "DOCUMENTS", "Documents");
  folders.desktop = xdg_user_dir(folders.home, "DESKTOP", "Desktop");
  return folders;
}

Result<ReferenceManagerFolderResult> find_reference_manager_pdf_folder(std::string manager) {
  PAPYREL_TRY(const UserFolders folders, user_folders());
  const std::string key = utils::ascii_lower(manager);
  // The task borrows key and folders by reference, so both must stay alive until it has finished.
  return utils::run_blocking_or_err(
      "Reference manager folder search failed", [&]() -> Result<ReferenceManagerFolderResult> {
        return find_reference_manager_folder(key, folders.home, folders.documents, folders.desktop);
      });
}

}  // namespace papyrel::scholarly

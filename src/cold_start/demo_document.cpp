/*
 * Fills an empty document store with one titled document built from a template text, and brings
 * the pictures of that text along. create_demo_document drives it: the store and the template are
 * checked first, then the document is created, filled, renamed and given its assets, in that
 * order, since the later steps need the new id. Finding the pictures is split between a list of
 * candidate folders and a scan of the text for names, and copy_demo_assets tries the folders
 * wholesale before it turns to the names. The helpers below return errors upward, and
 * create_demo_document turns them into log lines.
 */
#include "cold_start/demo_document.h"

#include <algorithm>

#include <fmt/format.h>

#include "cold_start/templates_root.h"
#include "stories_db/documents.h"
#include "stories_db/saves.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "utils/text.h"
#include "utils/regex.h"

namespace papyrel::cold_start {

namespace fs = std::filesystem;

namespace {

const utils::Regex& asset_reference_pattern() {
  // Compiled once, on the first call, and dereferenced without a check, so an edit to the pattern
  // must keep it valid. The group stops at a closing brace, white space or a backslash:
  // "{assets/fig1.png}" gives "fig1.png".
  static const utils::Regex pattern = *utils::Regex::compile(R"(assets/([^}\s\\]+))");
  return pattern;
}

}  // namespace

// The order is the priority: both passes of copy_demo_assets take the first folder that serves.
// For documents/Demo.txt the first and third entries are the same folder, which costs a second
// look but changes no result.
std::vector<fs::path> demo_asset_dirs(const fs::path& templates_root, const fs::path& template_path) {
  std::vector<fs::path> dirs;
  const fs::path folder = template_path.parent_path();
  if (!folder.empty()) {
    const std::string raw_stem = template_path.stem().string();
    // A stem that is not UTF-8 is replaced by an empty one, so the folder looked for is then plain
    // ".assets".
    const std::string stem = utils::is_valid_utf8(raw_stem) ? raw_stem : std::string();
    dirs.push_back(folder / "assets");
    dirs.push_back(folder / (stem + ".assets"));
  }
  dirs.push_back(templates_root / "documents" / "assets");
  dirs.push_back(templates_root / "assets");
  return dirs;
}

std::vector<std::string> demo_asset_references(std::string_view text) {
  std::vector<std::string> names;
  for (const auto& match : asset_reference_pattern().find_all(text)) {
    std::string name(match.group(text, 1));
    // The linear search keeps the names in order of first occurrence, which a sorted set would
    // lose.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

Status copy_demo_asset(const fs::path& source, std::string_view document_id) {
  const fs::path file_name = source.filename();
  // A path ending in a separator has an empty filename, and joining that to the folder would name
  // the folder itself as the target.
  if (file_name.empty()) return Err("Invalid asset filename");
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  const fs::path dir = app_data / "assets" / "images" / std::string(document_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("Failed to create demo assets dir {}: {}", path_display(dir), ec.message());
  const fs::path target = dir / file_name;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return Errf("Failed to copy demo asset {} -> {}: {}", path_display(source), path_display(target), ec.message());
  return {};
}

// The first pass ignores the text: a folder with a.png and b.png answers 2 even if the text names
// neither. The text is searched only when no folder gave a file. An error part way leaves the
// earlier copies in place.
Result<std::uint32_t> copy_demo_assets(const fs::path& templates_root, const fs::path& template_path,
                                       std::string_view text, std::string_view document_id) {
  const std::vector<fs::path> dirs = demo_asset_dirs(templates_root, template_path);
  // Folder pass: the first folder holding any file gives every file it holds.
  for (const auto& dir : dirs) {
    if (!utils::is_directory(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Errf("Failed to read demo assets dir {}: {}", path_display(dir), ec.message());
    std::uint32_t copied = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Errf("read_dir entry: {}", ec.message());
      std::error_code type_ec;
      // Subfolders are passed over and not counted, so a folder holding nothing else leaves the
      // count at 0 and the next folder is tried.
      if (!it->is_regular_file(type_ec)) continue;
      PAPYREL_CHECK(copy_demo_asset(it->path(), document_id));
      ++copied;
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be looked at here as well.
    if (ec) return Errf("read_dir entry: {}", ec.message());
    if (copied > 0) return copied;
  }
  // Reference pass: each name the text refers to, from the first folder that has it.
  std::uint32_t copied = 0;
  for (const auto& name : demo_asset_references(text)) {
    auto found = std::find_if(dirs.begin(), dirs.end(), [&](const fs::path& d) { return utils::is_regular_file(d / name); });
    if (found == dirs.end()) {
      utils::log_stderr(fmt::format("[cold_start] demo asset referenced but not found: {}", name));
      continue;
    }
    // A reference may contain a subfolder: "figs/a.png" is found under that path, but
    // copy_demo_asset keeps just the last part, "a.png".
    PAPYREL_CHECK(copy_demo_asset(*found / name, document_id));
    ++copied;
  }
  return copied;
}

void create_demo_document() {
  // A store that cannot be listed counts as empty: the creation below then reports what is wrong.
  if (auto documents = stories_db::list_documents(); documents && !documents->empty()) {
    utils::log_stderr(fmt::format("[cold_start] skip documents (already have {} document/s)", documents->size()));
    return;
  }
  auto root = get_templates_root_path();
  if (!root) {
    utils::log_stderr(fmt::format("[cold_start] cannot get templates root for documents: {}", root.error()));
    return;
  }
  const fs::path template_path = *root / "documents" / "Demo.txt";
  std::error_code ec;
  // Other status errors, such as a folder that may not be searched, end up in this branch too.
  if (const auto st = fs::status(template_path, ec); ec || st.type() == fs::file_type::not_found) {
    utils::log_stderr(fmt::format("[cold_start] demo document template not found at {}", path_display(template_path)));
    return;
  }
  // The text is read before the document is created, so an unreadable template leaves no empty
  // document behind.
  auto text = utils::read_utf8_file(template_path);
  if (!text) {
    utils::log_stderr(fmt::format("[cold_start] failed to read demo document template: {}", text.error()));
    return;
  }
  auto id = stories_db::create_document(std::nullopt);
  if (!id) {
    utils::log_stderr(fmt::format("[cold_start] failed to create Demo document: {}", id.error()));
    return;
  }
  if (auto st = stories_db::update_document_content(*id, *text); !st) {
    utils::log_stderr(fmt::format("[cold_start] failed to write demo document content: {}", st.error()));
    return;
  }
  if (auto st = stories_db::update_story_metadata(*id, std::string("Demo"), std::nullopt); !st) {
    utils::log_stderr(fmt::format("[cold_start] failed to rename demo document: {}", st.error()));
    return;
  }
  // A failure here is only logged: the document keeps its text and title, and the closing log
  // entry is still written.
  if (auto copied = copy_demo_assets(*root, template_path, *text, *id); !copied) {
    utils::log_stderr(fmt::format("[cold_start] failed to copy demo document assets: {}", copied.error()));
  } else if (*copied > 0) {
    utils::log_stderr(fmt::format("[cold_start] copied {} demo asset(s) for document {}", *copied, *id));
  }
  utils::append_app_log(fmt::format("[cold_start] created Demo document {}", *id));
}

}  // namespace papyrel::cold_start

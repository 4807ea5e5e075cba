/*
 * Reads and consumes the list of template libraries waiting for import, writes the flag that holds
 * off reseeding, and looks for the template's sample paper. The pending file goes through a lock,
 * a strict parse and a per-element decode, and is deleted only when all of these succeeded.
 */
#include "import/cold_start_files.h"

#include <fmt/format.h>

#include "kernel/command_registry.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"

namespace papyrel::import {

namespace fs = std::filesystem;

namespace {

Status decode_library(const nlohmann::json& j, ColdStartLibrary& out) {
  PAPYREL_CHECK(utils::expect_object(j, "struct ColdStartLibrary"));
  PAPYREL_CHECK(utils::required_field(j, "name", out.name));
  return utils::required_field(j, "directory_path", out.directory_path);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ColdStartLibrary& library) {
  // Starting from a fresh object drops whatever j held; ordered_json then keeps the insertion
  // order.
  j = nlohmann::ordered_json::object();
  j["name"] = library.name;
  j["directory_path"] = library.directory_path;
}

Result<std::vector<ColdStartLibrary>> parse_cold_start_pending(std::string_view text) {
  utils::StrictJsonOptions options;
  // The integer argument is ignored, so the key alone decides: a second "name" is refused, while a
  // repeated unknown key is not refused by this rule.
  options.reject_duplicate = [](int, std::string_view key) { return key == "name" || key == "directory_path"; };
  PAPYREL_TRY(nlohmann::json value, utils::parse_json_strict(text, options));
  if (!value.is_array()) return utils::invalid_type(value, "a sequence");
  std::vector<ColdStartLibrary> list;
  for (const auto& element : value) {
    ColdStartLibrary library;
    // One bad element fails the whole list; entries decoded before it are not returned.
    PAPYREL_CHECK(decode_library(element, library));
    list.push_back(std::move(library));
  }
  return list;
}

Result<std::vector<ColdStartLibrary>> get_pending_cold_start_imports() {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  const fs::path path = app_data / kColdStartPendingFile;
  std::error_code ec;
  // This first look needs no lock, so a start with nothing pending returns early. A status error
  // counts as no file.
  if (const auto st = fs::status(path, ec); ec || st.type() == fs::file_type::not_found)
    return std::vector<ColdStartLibrary>{};
  // Taken once: of two windows asking at once, one gets the list and the other finds it gone.
  auto guard = utils::lock_path_for_update(path);
  if (!guard) return Errf("Read pending: {}", guard.error());
  // Looked at again because another caller may have consumed the file between the first check and
  // the moment the lock was obtained.
  if (const auto st = fs::status(path, ec); ec || st.type() == fs::file_type::not_found)
    return std::vector<ColdStartLibrary>{};
  auto text = utils::read_utf8_file(path);
  if (!text) return Errf("Read pending: {}", text.error());
  auto list = parse_cold_start_pending(*text);
  if (!list) return Errf("Parse pending: {}", list.error());
  // Deleted while the guard is still held, so no other caller that takes the lock can read the
  // list in between. If the deletion fails, a later call returns the same list again.
  fs::remove(path, ec);
  utils::log_stderr(fmt::format("[cold_start] get_pending_cold_start_imports returning {} library(ies)", list->size()));
  return list;
}

Status write_skip_cold_start_flag() {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  if (auto st = utils::write_file_atomic(app_data / kSkipColdStartFlagFile, "1"); !st)
    return Errf("Write skip template cold start flag: {}", st.error());
  return {};
}

bool template_sample_pdf_exists(const fs::path& app_data, std::string_view library_name) {
  // The name is compared before it is joined to the path, so another library gives false without a
  // file system call.
  if (library_name != "template-chemistry") return false;
  return utils::is_regular_file(app_data / kTemplateCopiesFolder / library_name / "s41467-025-58166-x.pdf");
}

}  // namespace papyrel::import

/*
 * Appends one masked entry per call to a log file chosen by call site and local day, creating the
 * folder when needed.
 */
#include "llm/llm_call_logs.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "utils/app_data_dir.h"
#include "utils/files.h"
#include "utils/secret_mask.h"
#include "utils/text.h"

namespace papyrel::llm {

namespace fs = std::filesystem;

// Neither separators nor dots survive, so the result is a single folder name: "chat.title/é"
// becomes "chat_title__", with é giving one underscore although it takes two bytes.
std::string sanitize_call_site(std::string_view call_site) {
  std::string out;
  out.reserve(call_site.size());
  std::size_t pos = 0;
  while (pos < call_site.size()) {
    const char32_t c = utils::next_code_point(call_site, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

Result<std::string> write_llm_call_log(std::string call_site, std::string payload) {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  const std::string folder = sanitize_call_site(call_site);
  // Each code point yields one character, so only an empty call site ends up here; a blank one
  // becomes underscores and passes.
  if (folder.empty()) return Err("call_site must not be empty");
  const fs::path dir = app_data / "llm_calls" / folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("Failed to create llm_calls dir: {}", ec.message());

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The date takes ten characters and a terminator, which fits.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const fs::path file = dir / (std::string(date) + ".json");

  // Exchanges are logged as the front end hands them over, credentials masked, each in one append:
  // two windows logging at once never interleave inside an entry.
  std::string entry = utils::trim_end(utils::mask_secrets(payload));
  entry.push_back('\n');
  // Set by the append, so that the message can tell a failed open from a failed write.
  bool opened = false;
  if (auto written = utils::append_to_file(file, entry, &opened); !written)
    return Errf("{}: {}", opened ? "Failed to write LLM log" : "Failed to open LLM log file", written.error());
  return utils::to_valid_utf8(file.string());
}

}  // namespace papyrel::llm

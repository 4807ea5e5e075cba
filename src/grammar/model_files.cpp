/*
 * Finds the folder that holds the grammar model by listing candidate folders in order of
 * preference and taking the first with encoder, decoder and tokenizer files. Only the folder given
 * to `set_gec_resource_dir` is remembered; the environment, working folder and disk are consulted
 * anew on each search. The startup report uses the same search, so it names the folder a load at
 * that moment would use.
 */
#include "grammar/model_files.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/resource_paths.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::grammar {

namespace fs = std::filesystem;

namespace {

std::mutex g_resource_mutex;
std::optional<fs::path> g_resource_dir;

// Order is priority: the environment variable comes first, the app data folder last.
std::vector<fs::path> candidate_dirs() {
  std::vector<fs::path> candidates;
  // A value that is not valid UTF-8 is ignored, while a blank one still adds an empty path.
  if (const char* env = std::getenv("GEC_MODEL_DIR"); env != nullptr && utils::is_valid_utf8(env)) {
    candidates.emplace_back(utils::trim(env));
  }
  std::error_code ec;
  // The error-code overload does not throw; if the working folder cannot be read, its two
  // candidates are left out.
  if (fs::path cwd = fs::current_path(ec); !ec) {
    candidates.push_back(cwd / kernel::kShellProjectFolder / "resources" / "gec");
    candidates.push_back(cwd / "resources" / "gec");
  }
  if (auto exe = kernel::executable_dir()) {
    candidates.push_back(*exe / "resources" / "gec");
    candidates.push_back(*exe / "gec");
  }
  {
    std::lock_guard lock(g_resource_mutex);
    if (g_resource_dir) candidates.push_back(*g_resource_dir);
  }
  if (auto app_data = utils::app_data_dir_if_set()) candidates.push_back(*app_data / "gec");
  return candidates;
}

}  // namespace

bool has_gec_model_files(const fs::path& folder) {
  // An empty path names the working folder itself (GEC_MODEL_DIR of only spaces).
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  return utils::is_regular_file(base / kGecEncoderFile) && utils::is_regular_file(base / kGecDecoderFile) &&
         utils::is_regular_file(base / kGecTokenizerFile);
}

// Kept out of `has_gec_model_files` because this decoder is optional: a folder without it is still
// accepted.
bool has_gec_kv_decoder_file(const fs::path& folder) {
  const fs::path base = folder.empty() ? fs::path(".") : folder;
  return utils::is_regular_file(base / kGecDecoderWithPastFile);
}

void set_gec_resource_dir(std::optional<fs::path> folder) {
  std::lock_guard lock(g_resource_mutex);
  g_resource_dir = std::move(folder);
}

std::optional<fs::path> resolve_gec_model_dir() {
  for (const fs::path& candidate : candidate_dirs())
    if (has_gec_model_files(candidate)) return candidate.empty() ? fs::path(".") : candidate;
  return std::nullopt;
}

std::string describe_gec_assets() {
  if (auto found = resolve_gec_model_dir()) return fmt::format("startup: ONNX assets found at {}", found->string());
  std::string line =
      "startup: ONNX assets missing (run scripts/download_gec_model / set GEC_MODEL_DIR, or place "
      "encoder+decoder+tokenizer under app data gec/). ";
  if (auto exe = kernel::executable_dir()) {
    const fs::path probe = *exe / "resources" / "gec";
    line += fmt::format("Probe exe_dir/resources/gec={} ", probe.string());
    std::error_code ec;
    fs::directory_iterator it(probe, ec);
    if (ec) {
      line += fmt::format("read_dir_err={}. ", ec.message());
    } else {
      std::vector<std::string> names;
      // A failed `increment` sets `ec` and turns the iterator into the end iterator; the names
      // gathered so far are still reported.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(fmt::format("\"{}\"", it->path().filename().string()));
      }
      line += fmt::format("entries=[{}]. ", fmt::join(names, ", "));
    }
  }
  return line;
}

void check_gec_assets_at_startup() { utils::append_app_log(describe_gec_assets()); }

}  // namespace papyrel::grammar

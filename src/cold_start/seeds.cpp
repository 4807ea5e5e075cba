/*
 * Seeds prepared data into the app data folder: one writing search cache file, and up to three
 * metadata files of the chemistry library. Both seeding functions treat missing bundled data as
 * success, skip a destination that already exists, and parse the source before an atomic write, so
 * a broken source creates no destination file. The cache route goes from seed_key through the file
 * lookup to load_seed_cache_file, which scrubs paths. The metadata route goes through
 * check_metadata and, for the history, domain_aligned_history, which reads the labels back from
 * the destination and therefore needs them handled first.
 */
#include "cold_start/seeds.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cold_start/templates_root.h"
#include "import/cold_start_files.h"
#include "caches/file_stems.h"
#include "library/ui_files.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/path_lock.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::cold_start {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kChemistryTemplate = "template-chemistry";

// The checks of one metadata file, by its name; the message of a broken rule.
Status check_metadata(std::string_view file, const std::string& text) {
  if (file == library::kDomainLabelsFile) {
    auto labels = library::parse_domain_labels(text);
    if (!labels) return Errf("parse bundled domain labels: {}", labels.error());
    // A zero timestamp is refused along with an empty label list, because domain_aligned_history
    // copies this value into the history entries as their judgedDomainTs.
    if (labels->labels.empty() || labels->ts == 0)
      return Err("bundled domain labels must contain labels and a timestamp");
    return {};
  }
  if (file == library::kHistoryKeywordsFile) {
    auto history = library::parse_history_keywords(text);
    if (!history) return Errf("parse bundled history keywords: {}", history.error());
    if (history->empty()) return Err("bundled history keywords must not be empty");
    return {};
  }
  // Any name other than the two above lands here, so a further file in the seeding loop needs its
  // own branch before this point, or it is checked as journal rankings.
  auto rankings = utils::parse_json(text);
  if (!rankings) return Errf("parse bundled journal rankings: {}", rankings.error());
  // A root that is not an object also yields end(), so the one test below covers a wrong root, a
  // missing member, a member that is not an array and an empty array.
  const auto journals = rankings->is_object() ? rankings->find("journals") : rankings->end();
  if (journals == rankings->end() || !journals->is_array() || journals->empty())
    return Err("bundled journal rankings must contain journals");
  return {};
}

// The history as seeded: unchanged without destination labels, else every entry not rejected for
// good marked as judged under the labels' timestamp, written as the history writer writes it.
Result<std::string> domain_aligned_history(const fs::path& dest_dir, const std::string& source_text) {
  const fs::path labels_path = dest_dir / library::kDomainLabelsFile;
  // The labels are looked for in the destination, not among the bundled files: where the library
  // already had its own labels, the history is aligned with the timestamp of that copy.
  if (!utils::is_regular_file(labels_path)) return source_text;
  auto labels_text = utils::read_utf8_file(labels_path);
  if (!labels_text) return Errf("read destination domain labels {}: {}", path_display(labels_path), labels_text.error());
  auto labels = library::parse_domain_labels(*labels_text);
  if (!labels) return Errf("parse destination domain labels {}: {}", path_display(labels_path), labels.error());
  auto history = library::parse_history_keywords(source_text);
  if (!history) return Errf("parse bundled history for domain alignment: {}", history.error());
  // The ordered object keeps the entries in the order the parsed history yields them; plain json
  // would sort them by key.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, entry] : *history) {
    // A missing permanentReject counts as false. With labels of ts 500, an entry without the flag
    // gets judgedDomainTs 500, while one with the flag set to true keeps the value it had.
    if (!entry.permanentReject.value_or(false)) entry.judgedDomainTs = labels->ts;
    out[key] = entry;
  }
  return utils::to_pretty_json(out);
}

}  // namespace

// Trimming comes before the set, so neither order, spacing nor repeats in the list change the key:
// " b", "a", "b" and "" give "a", NUL, "b". A list of blanks gives an empty key.
std::string seed_key(const std::vector<std::string>& names) {
  std::set<std::string> kept;
  for (const auto& name : names) {
    std::string trimmed = utils::trim(name);
    if (!trimmed.empty()) kept.insert(std::move(trimmed));
  }
  std::string key;
  for (const auto& name : kept) {
    // Kept names are not empty, so an empty key here means the first name. The separator keeps the
    // single name "ab" apart from the pair "a" and "b".
    if (!key.empty()) key.push_back('\0');
    key += name;
  }
  return key;
}

void scrub_seed_file_paths(json& value) {
  if (value.is_array()) {
    for (auto& element : value) scrub_seed_file_paths(element);
    return;
  }
  if (!value.is_object()) return;
  if (auto it = value.find("filePath"); it != value.end() && it->is_string()) {
    const std::string path = utils::trim(it->get_ref<const std::string&>());
    // rfind at position 0 is a prefix test. "C:/x/a.pdf" matches by its second character, while
    // "papers/a.pdf" matches none of the three forms and stays as it is.
    const bool absolute = path.rfind("/", 0) == 0 || path.rfind("\\\\", 0) == 0 || (path.size() >= 2 && path[1] == ':');
    if (!path.empty() && path != "pdf.pdf" && absolute) *it = "pdf.pdf";
  }
  // The walk goes on after a replacement, so a "filePath" that holds an object or array is
  // searched too; a string member returns at once.
  for (auto& [key, member] : value.items()) scrub_seed_file_paths(member);
}

Result<std::string> load_seed_cache_file(const fs::path& path) {
  auto text = utils::read_utf8_file(path);
  if (!text) return Errf("read bundled writing search cache {}: {}", path_display(path), text.error());
  auto value = utils::parse_json(*text);
  if (!value) return Errf("parse bundled writing search cache {}: {}", path_display(path), value.error());
  scrub_seed_file_paths(*value);
  // dump() throws on a string that is not valid UTF-8; the catch turns that into an ordinary error
  // result.
  try {
    return value->dump();
  } catch (const std::exception& e) {
    return Errf("serialize bundled writing search cache {}: {}", path_display(path), e.what());
  }
}

Status seed_writing_search_cache(const fs::path& templates_root, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const fs::path source_dir = templates_root / "writing_search_cache" / "recommended";
  if (!utils::is_directory(source_dir)) {
    utils::log_stderr(
        fmt::format("[cold_start] skip writing search cache seed (no bundled dir at {})", path_display(source_dir)));
    return {};
  }
  // Asked for only after the bundled folder is known to exist, so an installation without seeds
  // succeeds even when no app data folder is set.
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  const fs::path dest_dir = app_data / "writing_search_results_cache" / "recommended";
  std::error_code ec;
  fs::create_directories(dest_dir, ec);
  if (ec) return Errf("create writing_search_results_cache/recommended: {}", ec.message());

  const std::string key = seed_key(names);
  const std::string stem = caches::cache_file_stem(key);
  if (auto existing = caches::find_cache_file(dest_dir, key)) {
    utils::log_stderr(
        fmt::format("[cold_start] skip writing search cache seed (already exists): {}", path_display(*existing)));
    return {};
  }
  // A shipped seed may carry either form of the key's file name: the folder is the program's own,
  // so its readable name can only be this key's.
  auto source = caches::find_cache_file(source_dir, key);
  if (!source && utils::is_regular_file(source_dir / (caches::plain_cache_file_stem(key) + ".json")))
    source = source_dir / (caches::plain_cache_file_stem(key) + ".json");
  if (!source) {
    utils::log_stderr(fmt::format("[cold_start] no bundled writing search cache for key {} at {}", key,
                                  path_display(source_dir / (stem + ".json"))));
    return {};
  }
  PAPYREL_TRY(std::string text, load_seed_cache_file(*source));
  // The destination takes the cache_file_stem name whichever form the source file had.
  const fs::path dest = dest_dir / (stem + ".json");
  if (auto st = utils::write_file_atomic(dest, text); !st)
    return Errf("write bundled writing search cache {} -> {}: {}", path_display(*source), path_display(dest), st.error());
  utils::log_stderr(
      fmt::format("[cold_start] seeded writing search cache: {} -> {}", path_display(*source), path_display(dest)));
  utils::append_app_log(fmt::format("[cold_start] seeded writing search cache stem={}", stem));
  return {};
}

Result<std::uint32_t> seed_library_metadata(const fs::path& templates_root, const fs::path& app_data,
                                            const std::vector<std::string>& names) {
  // The comparison is exact and untrimmed, unlike in seed_key, so a name with spaces around it
  // does not count as the chemistry library.
  if (std::find(names.begin(), names.end(), kChemistryTemplate) == names.end()) return 0u;
  const fs::path source_root = templates_root / "library_metadata";
  if (!utils::is_directory(source_root)) {
    utils::log_stderr(
        fmt::format("[cold_start] skip library metadata seed (no bundled dir at {})", path_display(source_root)));
    return 0u;
  }
  std::uint32_t written = 0;
  for (const auto& name : names) {
    // A repeated name does no harm: on the second pass the files already exist, so they are
    // skipped and not counted twice.
    if (name != kChemistryTemplate || !import::template_sample_pdf_exists(app_data, name)) continue;
    const fs::path source_dir = source_root / name;
    if (!utils::is_directory(source_dir)) continue;
    const fs::path dest_dir = app_data / "libraries" / name;
    std::error_code ec;
    fs::create_directories(dest_dir, ec);
    if (ec) return Errf("create bundled library metadata dir {}: {}", path_display(dest_dir), ec.message());

    // The order matters: the labels must be in place before the history is handled, since
    // domain_aligned_history reads them from dest_dir. In reverse order a first seeding would
    // write the history unaligned.
    for (std::string_view file : {library::kDomainLabelsFile, library::kHistoryKeywordsFile,
                                  std::string_view("journal_rankings.json")}) {
      const fs::path source = source_dir / file;
      const fs::path dest = dest_dir / file;
      if (!utils::is_regular_file(source)) continue;
      // The file's writers (another window setting labels or appending history) take the same
      // lock: a seed never replaces what one of them wrote since the check.
      auto guard = utils::lock_path_for_update(dest);
      if (!guard) return Errf("write bundled library metadata {}: {}", path_display(dest), guard.error());
      if (utils::entry_exists(dest)) {
        utils::log_stderr(
            fmt::format("[cold_start] skip library metadata seed (already exists): {}", path_display(dest)));
        continue;
      }
      auto text = utils::read_utf8_file(source);
      if (!text) return Errf("read bundled library metadata {}: {}", path_display(source), text.error());
      // A failure here returns at once but leaves the files written earlier in the loop; a later
      // run skips those as existing and tries this one again.
      if (auto st = check_metadata(file, *text); !st)
        return Errf("invalid bundled library metadata {}: {}", path_display(source), st.error());
      std::string out = *text;
      if (file == library::kHistoryKeywordsFile) {
        PAPYREL_TRY(out, domain_aligned_history(dest_dir, *text));
      }
      if (auto st = utils::write_file_atomic(dest, out); !st)
        return Errf("write bundled library metadata {} -> {}: {}", path_display(source), path_display(dest), st.error());
      ++written;
      utils::log_stderr(
          fmt::format("[cold_start] seeded library metadata: {} -> {}", path_display(source), path_display(dest)));
    }
  }
  if (written > 0) utils::append_app_log(fmt::format("[cold_start] seeded {} bundled library metadata file(s)", written));
  return written;
}

}  // namespace papyrel::cold_start

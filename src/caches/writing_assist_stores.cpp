/*
 * Keeps one text per document in either of two folders; the store name serves as folder name and
 * as label in the error messages. The public reads and writes pass through read_store and
 * write_store, which make the folder first and then turn the document id into a path by the same
 * stem, so a read finds what a write left.
 */
#include "caches/writing_assist_stores.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "caches/file_stems.h"
#include "utils/app_data_dir.h"
#include "utils/files.h"

namespace papyrel::caches {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTraceStore = "writing_assist_trace";
constexpr std::string_view kRecommendStore = "web_paper_recommend_cache";

// The store's folder below the app data folder, created when missing.
Result<fs::path> store_dir(std::string_view store) {
  PAPYREL_TRY(fs::path app_data, utils::get_app_data_dir());
  fs::path dir = app_data / store;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errf("create {}: {}", store, ec.message());
  return dir;
}

Result<std::optional<std::string>> read_store(std::string_view store, std::string_view document_id) {
  PAPYREL_TRY(fs::path dir, store_dir(store));
  const auto path = find_cache_file(dir, document_id);
  // No file is a success with an empty optional; errors are kept for a file that exists but can't
  // be read.
  if (!path) return std::optional<std::string>{};
  auto text = utils::read_utf8_file(*path);
  if (!text) return Errf("read {} {}: {}", store, path->string(), text.error());
  return std::optional<std::string>(std::move(*text));
}

Status write_store(std::string_view store, std::string_view document_id, std::string_view payload) {
  PAPYREL_TRY(fs::path dir, store_dir(store));
  return write_store_file(dir / (cache_file_stem(document_id) + ".json"), payload, store);
}

std::uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

Status write_store_file(const fs::path& target, std::string_view payload, std::string_view label) {
  fs::path temp = target;
  // The suffix is appended to the full name, so the temporary file lies in the target's own folder
  // and the rename stays within one directory. Process id and time make a clash between concurrent
  // writers unlikely.
  temp += fmt::format(".{}.{}.tmp", ::getpid(), nanos_since_epoch());
  if (auto st = utils::write_file_in_place(temp, payload); !st)
    return Errf("write {} {}: {}", label, temp.string(), st.error());

  std::error_code ec;
  fs::rename(temp, target, ec);
  if (!ec) return {};
  std::error_code ignored;
  // Second chance for a rename that failed with a target in place. Between the removal and the new
  // rename there is no target, so a reader can get a miss here.
  if (utils::is_regular_file(target)) {
    std::error_code removed;
    fs::remove(target, removed);
    if (removed) {
      fs::remove(temp, ignored);
      return Errf("remove old {} {}: {}", label, target.string(), removed.message());
    }
    fs::rename(temp, target, ec);
    if (!ec) return {};
  }
  // `ec` still holds the error of the last rename; the clean-up reports into `ignored` so that it
  // can't overwrite the message.
  fs::remove(temp, ignored);
  return Errf("replace {} {}: {}", label, target.string(), ec.message());
}

Result<std::optional<std::string>> read_writing_assist_trace(std::string document_id) {
  return read_store(kTraceStore, document_id);
}

Status write_writing_assist_trace(std::string document_id, std::string payload) {
  return write_store(kTraceStore, document_id, payload);
}

Result<std::optional<std::string>> read_web_paper_recommend_cache(std::string document_id) {
  return read_store(kRecommendStore, document_id);
}

Status write_web_paper_recommend_cache(std::string document_id, std::string payload) {
  return write_store(kRecommendStore, document_id, payload);
}

Status delete_web_paper_recommend_cache(std::string document_id) {
  PAPYREL_TRY(fs::path dir, store_dir(kRecommendStore));
  PAPYREL_CHECK(remove_cache_files(dir, document_id, fmt::format("remove {}", kRecommendStore)));
  return {};
}

}  // namespace papyrel::caches

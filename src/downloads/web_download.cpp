/*
 * Downloads a list of papers one after another into a folder and reports one result per paper, in
 * input order. For each item the batch checks the cancel flag, collects candidate URLs, reserves a
 * file name by creating an empty file, and passes that path to the downloader; a failure releases
 * the reservation. Commands on other threads reach a running batch only through the shared flag in
 * the registry. The JSON functions translate the items coming in and the results going out.
 */
#include "downloads/web_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "downloads/pdf_download.h"
#include "downloads/download_item_decode.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::downloads {

namespace fs = std::filesystem;

namespace {

constexpr auto kClientTimeout = std::chrono::seconds(60);
constexpr std::size_t kHopLimit = 10;
// The cap applies before ".pdf" is appended, so a finished name can reach 124 bytes.
constexpr std::size_t kFileNameCapBytes = 120;

// The mutex guards the map, not the flags. Because flags are shared pointers, erasing an entry
// leaves a flag that a batch still holds valid.
struct CancelRegistry {
  std::mutex mutex;
  std::map<std::string, CancelFlag> flags;
};

CancelRegistry& WEB_DOWNLOAD_CANCEL_FLAGS() {
  static CancelRegistry registry;
  return registry;
}

// The empty file that holds a chosen name for one item until its download commits or fails.
struct Reservation {
  fs::path path;
  // Device and inode together identify the created file itself, so a different file that later
  // takes the same name can be told apart.
  dev_t device = 0;
  ino_t inode = 0;
};

// Picks the unique name and creates it exclusively; a name taken in between (another batch
// writing into the same folder) moves on to the next free one.
Result<Reservation> reserve_pdf_path(const fs::path& folder, std::string_view file_name) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Reservation r;
    r.path = unique_pdf_path(folder, file_name);
    // O_EXCL makes the check and the creation one step: of two batches that were offered the same
    // free name, one gets the file and the other sees EEXIST and asks for a new name.
    const int fd = ::open(r.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name is worth another try; other errors, such as a missing folder, would just
      // repeat.
      if (errno == EEXIST) continue;
      return Errf("Create file: {}", std::strerror(errno));
    }
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    r.device = st.st_dev;
    r.inode = st.st_ino;
    return r;
  }
  return Errf("Create file: {}", std::strerror(EEXIST));
}

// Removes the reservation only while it is still the empty file this batch created.
void release_reservation(const Reservation& r) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link put in place of the reservation is judged as
  // itself and left alone.
  if (::lstat(r.path.c_str(), &st) != 0) return;
  // The size test keeps a file that has received content, even if it is still the same inode.
  if (st.st_dev == r.device && st.st_ino == r.inode && st.st_size == 0) ::unlink(r.path.c_str());
}

std::string item_file_name(const DownloadPdfItem& item, std::size_t position) {
  if (item.suggested_filename && !utils::is_blank(*item.suggested_filename))
    return sanitize_pdf_file_stem(*item.suggested_filename);
  if (item.openalex_id) {
    const std::string& id = *item.openalex_id;
    // An id ending in "/W42" becomes "W42.pdf"; an id without a slash is used whole.
    const auto slash = id.rfind('/');
    return sanitize_pdf_file_stem((slash == std::string::npos ? id : id.substr(slash + 1)) + ".pdf");
  }
  return sanitize_pdf_file_stem(fmt::format("web_paper_{}.pdf", position));
}

// The main url comes first and the alternatives follow in their given order. Blank entries are
// dropped, so an item with a blank url can still be fetched through urls.
std::vector<std::string> item_candidates(const DownloadPdfItem& item) {
  std::vector<std::string> candidates;
  auto add = [&](std::string_view url) {
    std::string trimmed = utils::trim(url);
    if (!trimmed.empty()) candidates.push_back(std::move(trimmed));
  };
  add(item.url);
  for (const auto& url : item.urls) add(url);
  dedupe_candidate_urls(candidates);
  return candidates;
}

DownloadPdfResult failed(const DownloadPdfItem& item, std::string error) { return {item.url, std::nullopt, std::move(error)}; }

}  // namespace

Status decode_value(const json& j, DownloadPdfItem& out) {
  return read_record(j, "struct DownloadPdfItem",
                     {{"url", true}, {"urls", false}, {"suggestedFilename", false}, {"openalexId", false}},
                     [&](std::string_view key, const json* value) -> Status {
                       if (key == "url") return utils::decode_value(*value, out.url);
                       if (key == "urls") return read_string_list(value, out.urls);
                       if (key == "suggestedFilename") return read_optional_string(value, out.suggested_filename);
                       // This branch serves openalexId without testing the key, so a key added to
                       // the list needs its own test above it.
                       return read_optional_string(value, out.openalex_id);
                     });
}

void to_json(nlohmann::ordered_json& j, const DownloadPdfResult& result) {
  j = nlohmann::ordered_json::object();
  j["url"] = result.url;
  // Path and error are written as null when unset, so readers find all three keys in every result.
  j["path"] = result.path ? nlohmann::ordered_json(*result.path) : nlohmann::ordered_json(nullptr);
  j["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const DownloadPdfsResponse& response) {
  j = nlohmann::ordered_json::object();
  j["downloadDir"] = response.download_dir;
  j["items"] = response.items;
}

CancelFlag web_download_cancel_flag(const std::string& task_id) {
  auto& registry = WEB_DOWNLOAD_CANCEL_FLAGS();
  std::lock_guard lock(registry.mutex);
  // An unknown id gets a null pointer from operator[], which the next line fills while the lock is
  // still held.
  auto& flag = registry.flags[task_id];
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  return flag;
}

bool cancel_web_paper_download_task(std::string task_id) {
  web_download_cancel_flag(task_id)->store(true, std::memory_order_release);
  return true;
}

void clear_web_paper_download_task(std::string task_id) {
  auto& registry = WEB_DOWNLOAD_CANCEL_FLAGS();
  std::lock_guard lock(registry.mutex);
  // A batch still running keeps the old flag, but a later cancel for this id creates a new one
  // that the batch does not see. Clear an id only once its batch has ended.
  registry.flags.erase(task_id);
}

std::string sanitize_pdf_file_stem(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // Stepping by code point turns a multi-byte character into a single "_". Slashes are replaced
    // too, so "../x" becomes ".._x.pdf" and cannot leave the folder.
    const char32_t c = utils::next_code_point(text, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  // By now the text is pure ASCII, so the cut cannot split a character.
  if (out.size() > kFileNameCapBytes) out.resize(kFileNameCapBytes);
  if (out.empty()) out = "paper";
  if (!(out.size() >= 4 && utils::ascii_lower(out.substr(out.size() - 4)) == ".pdf")) out += ".pdf";
  return out;
}

fs::path unique_pdf_path(const fs::path& folder, std::string_view file_name) {
  const fs::path first = folder / std::string(file_name);
  if (!utils::entry_exists(first)) return first;
  std::string stem = fs::path(std::string(file_name)).stem().string();
  if (!utils::is_valid_utf8(stem)) stem = "paper";
  // A taken "a.pdf" leads to "a_2.pdf", then "a_3.pdf". The answer is only a snapshot, which is
  // why reserve_pdf_path creates the file exclusively.
  for (int n = 2; n <= 999; ++n) {
    fs::path candidate = folder / fmt::format("{}_{}.pdf", stem, n);
    if (!utils::entry_exists(candidate)) return candidate;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return folder / fmt::format("{}_{}.pdf", stem, ms < 0 ? 0 : ms);
}

std::string path_display_text(const fs::path& path) { return utils::to_valid_utf8(path.string()); }

Result<DownloadPdfsResponse> download_pdfs_to_folder(const fs::path& folder, std::vector<DownloadPdfItem> items,
                                                     std::optional<std::string> task_id, const PdfClientSeam& seam) {
  DownloadPdfsResponse response;
  response.download_dir = path_display_text(folder);

  auto client = make_pdf_client(kClientTimeout, kHopLimit, seam);
  // This is the only error that fails the whole batch; later ones are recorded against their item.
  if (!client) return Errf("HTTP client: {}", client.error());
  const CancelFlag flag = task_id ? web_download_cancel_flag(*task_id) : nullptr;

  for (std::size_t i = 0; i < items.size(); ++i) {
    const DownloadPdfItem& item = items[i];
    // After a cancel the loop keeps going, so the remaining items still get their results, without
    // any network access.
    if (flag && flag->load(std::memory_order_acquire)) {
      response.items.push_back(failed(item, "Download cancelled"));
      continue;
    }
    const auto candidates = item_candidates(item);
    if (candidates.empty()) {
      response.items.push_back(failed(item, "Empty URL"));
      continue;
    }
    // The position counts from 1 and includes failed items, so a fallback name matches the paper's
    // place in the list.
    auto reservation = reserve_pdf_path(folder, item_file_name(item, i + 1));
    if (!reservation) {
      response.items.push_back(failed(item, std::move(reservation).error()));
      continue;
    }
    // The downloader gets a raw pointer; the local shared pointer keeps the flag alive even if the
    // id is cleared meanwhile.
    auto downloaded = download_pdf_from_url(**client, candidates, reservation->path, flag.get());
    if (downloaded) {
      response.items.push_back({item.url, path_display_text(reservation->path), std::nullopt});
    } else {
      release_reservation(*reservation);
      response.items.push_back(failed(item, std::move(downloaded).error()));
    }
  }
  return response;
}

}  // namespace papyrel::downloads

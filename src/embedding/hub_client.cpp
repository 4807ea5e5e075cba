#include "embedding/hub_client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "embedding/provisioning.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/text.h"

namespace papyrel::embedding {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultEndpoint = "https://huggingface.co";

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A revision as the server names it becomes a folder name: only plain names are accepted.
bool is_safe_revision(std::string_view rev) {
  if (rev.empty() || rev == "." || rev == ".." || rev.size() > 128) return false;
  for (char c : rev) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

struct Transfer {
  std::FILE* file = nullptr;
  std::string commit;
  bool write_failed = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (std::fwrite(data, 1, bytes, t->file) != bytes) {
    t->write_failed = true;
    return 0;
  }
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  constexpr std::string_view kCommit = "x-repo-commit:";
  if (t->commit.empty() && utils::starts_with_ignore_ascii_case(line, kCommit)) {
    t->commit = utils::trim(line.substr(kCommit.size()));
  }
  return size * count;
}

}  // namespace

Result<HubClient> create_hub_client() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) return Errf("failed to initialise the HTTP client: {}", curl_easy_strerror(init));
  HubClient client;
  client.endpoint = env_value("HF_ENDPOINT").value_or(kDefaultEndpoint);
  while (!client.endpoint.empty() && client.endpoint.back() == '/') client.endpoint.pop_back();
  if (auto cache = env_value("HF_HUB_CACHE")) {
    client.cache_dir = *cache;
  } else if (auto home = env_value("HF_HOME")) {
    client.cache_dir = fs::path(*home) / "hub";
  } else {
    client.cache_dir = hf_cache_dir();
  }
  return client;
}

Result<fs::path> hub_get_file(const HubClient& client, std::string_view repo, std::string_view file) {
  if (!is_safe_name(repo) || !is_safe_name(file)) return Errf("invalid repository file {}/{}", repo, file);
  std::string folder_name = "models--";
  for (char c : repo) {
    if (c == '/')
      folder_name += "--";
    else
      folder_name += c;
  }
  const fs::path model_dir = client.cache_dir / folder_name;
  const fs::path ref_file = model_dir / "refs" / "main";

  if (auto ref = utils::read_file(ref_file)) {
    std::string commit = utils::trim(*ref);
    if (is_safe_revision(commit)) {
      fs::path cached = model_dir / "snapshots" / commit / fs::path(std::string(file));
      std::error_code ec;
      if (fs::exists(cached, ec)) return cached;
    }
  }

  std::error_code ec;
  fs::create_directories(model_dir / "blobs", ec);
  if (ec) return Errf("cannot create cache folder {}: {}", (model_dir / "blobs").string(), ec.message());
  static std::atomic<unsigned> counter{0};
  const fs::path temp = model_dir / "blobs" / fmt::format("{}.{}.{}.incomplete", std::string(file), ::getpid(), counter++);

  Transfer transfer;
  transfer.file = std::fopen(temp.c_str(), "wb");
  if (transfer.file == nullptr) return Errf("cannot write {}", temp.string());

  const std::string url = fmt::format("{}/{}/resolve/main/{}", client.endpoint, repo, file);
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(transfer.file);
    fs::remove(temp, ec);
    return Err("failed to initialise the HTTP client");
  }
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends on its own, so an abandoned download does not linger for ever.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "papyrel-hub-client/1");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The file must be on disk before it is renamed into the cache: a crash must never leave an
  // empty tokenizer.json that every later start-up would trust.
  const bool synced = std::fflush(transfer.file) == 0 && ::fsync(::fileno(transfer.file)) == 0;
  const bool closed = std::fclose(transfer.file) == 0 && synced;

  auto fail = [&](std::string message) -> Result<fs::path> {
    std::error_code rm;
    fs::remove(temp, rm);
    return Err(std::move(message));
  };
  if (rc != CURLE_OK) {
    if (transfer.write_failed) return fail(fmt::format("cannot write {}", temp.string()));
    return fail(error_buffer[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), error_buffer)
                                        : std::string(curl_easy_strerror(rc)));
  }
  if (status >= 400) return fail(fmt::format("HTTP status {} for {}", status, url));
  if (!closed) return fail(fmt::format("cannot write {}", temp.string()));

  const std::string revision = is_safe_revision(transfer.commit) ? transfer.commit : "main";
  const fs::path snapshot_dir = model_dir / "snapshots" / revision;
  fs::create_directories(snapshot_dir, ec);
  if (ec) return fail(fmt::format("cannot create cache folder {}: {}", snapshot_dir.string(), ec.message()));
  const fs::path target = snapshot_dir / fs::path(std::string(file));
  fs::rename(temp, target, ec);
  if (ec) return fail(fmt::format("cannot move the download to {}: {}", target.string(), ec.message()));
  fs::create_directories(ref_file.parent_path(), ec);
  if (!ec) (void)utils::write_file_atomic(ref_file, revision);
  return target;
}

}  // namespace papyrel::embedding

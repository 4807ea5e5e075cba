#include "embedding/hub_client.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <unistd.h>

#include "embedding/provisioning.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/http_client.h"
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

constexpr long kMaxRedirects = 10;

bool is_redirect(long status) { return status >= 300 && status < 400; }

}  // namespace

Result<HubClient> create_hub_client() {
  utils::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  // A stalled transfer ends on its own, so an abandoned download does not linger for ever.
  options.low_speed_time = std::chrono::seconds(60);
  options.user_agent = "papyrel-hub-client/1";
  // Redirects are followed here, not by the client: the commit id usually comes on a redirect's
  // head, and the client keeps only the final one.
  options.follow_redirects = false;
  HubClient client;
  PAPYREL_TRY(client.http, utils::http::make_client(std::move(options)));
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

  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return Errf("cannot write {}", temp.string());
  auto fail = [&](std::string message) -> Result<fs::path> {
    if (out != nullptr) std::fclose(out);
    std::error_code rm;
    fs::remove(temp, rm);
    return Err(std::move(message));
  };

  // The first commit id any head of the redirect chain names is the revision downloaded.
  const std::string url = fmt::format("{}/{}/resolve/main/{}", client.endpoint, repo, file);
  std::string commit;
  std::string current = url;
  std::unique_ptr<utils::http::Transfer> transfer;
  for (long redirects = 0;; ++redirects) {
    auto sent = utils::http::send(*client.http, utils::http::Request{.url = current, .limits = {kHubFileLimit}});
    if (!sent) return fail(sent.error().text());
    transfer = std::move(*sent);
    if (auto id = transfer->headers().first("x-repo-commit"); id && commit.empty()) commit = std::string(*id);
    auto location = transfer->headers().first("location");
    if (!is_redirect(transfer->status()) || !location) break;
    // Both texts are the ones the HTTP library gives when it follows redirects on its own.
    if (redirects == kMaxRedirects)
      return fail(
          fmt::format("Number of redirects hit maximum amount: Maximum ({}) redirects followed", kMaxRedirects));
    auto next = utils::http::resolve_location(current, *location);
    if (!next)
      return fail(fmt::format("URL using bad/illegal format or missing URL: "
                              "The redirect target URL could not be parsed: {}",
                              next.error()));
    current = std::move(*next);
  }
  if (transfer->status() >= 400) return fail(fmt::format("HTTP status {} for {}", transfer->status(), url));

  const utils::http::BlockSink write_block = [&](std::string_view block) {
    return std::fwrite(block.data(), 1, block.size(), out) == block.size();
  };
  // The transfer holds the file to its limit ("the reply exceeds the 256 MiB limit ...").
  for (;;) {
    auto block = transfer->next_block();
    if (!block) return fail(block.error().text());
    if (!*block) break;
    if (!write_block(**block)) return fail(fmt::format("cannot write {}", temp.string()));
  }
  transfer.reset();
  // The file must be on disk before it is renamed into the cache: a crash must never leave an
  // empty tokenizer.json that every later start-up would trust.
  const bool synced = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  const bool closed = std::fclose(out) == 0 && synced;
  out = nullptr;
  if (!closed) return fail(fmt::format("cannot write {}", temp.string()));

  const std::string revision = is_safe_revision(commit) ? commit : "main";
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

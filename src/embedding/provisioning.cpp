/*
 * Finds a tokenizer file and gets it installed in the shared embedding state. init_model checks
 * readiness, queues on a first-come lock, checks again, then tries the resource candidates, the
 * user's hub cache and, unless the program is packaged, the model hub. Hub calls run on the
 * blocking pool and hand their result back through a promise, so the caller can stop waiting at a
 * time limit while the job runs on. A resource folder recorded after a search has begun may be
 * missed by that search, so it belongs before the first init_model call.
 */
#include "embedding/provisioning.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "embedding/embedder.h"
#include "embedding/hub_client.h"
#include "utils/app_log.h"
#include "utils/task_pool.h"
#include "utils/text.h"
#include "utils/clock.h"
#include "utils/files.h"

namespace papyrel::embedding {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Names the model-hub client at the head of the quick-lookup log lines.
constexpr const char* kHubTag = "hub client";
// Must not exceed the size of HubLimits::attempts: attempt 3 reads index 2, the last one.
constexpr int kDownloadAttempts = 3;

// Guards resource_dir(). The setter, the getter and the candidate search all hold it while they
// touch the value.
std::mutex& resource_dir_mutex() {
  static std::mutex m;
  return m;
}

std::optional<fs::path>& resource_dir() {
  static std::optional<fs::path> dir;
  return dir;
}

// Admits waiters one at a time in arrival order, so callers that arrive while the tokenizer is
// being fetched are served first come, first served.
class FifoMutex {
 public:
  // Callers draw tickets 0, 1, 2 and so on, and pass when serving_ reaches theirs. Since serving_
  // starts at 0, the first caller passes without sleeping. The lower-case lock and unlock names
  // let std::lock_guard drive this class.
  void lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    // Wakes all waiters because the condition variable cannot pick the one holding the next
    // ticket. Waking a single wrong waiter would put it back to sleep and stall the queue.
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

FifoMutex& init_lock() {
  static FifoMutex lock;
  return lock;
}

using utils::elapsed_ms;

// For log lines and messages; file access keeps using the path itself, whose bytes need not be
// valid UTF-8.
std::string display(const fs::path& p) { return utils::to_valid_utf8(p.string()); }

std::string join_paths(const std::vector<fs::path>& paths) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += " | ";
    out += display(paths[i]);
  }
  return out;
}

// The parent of a path the way a path library without a root-as-own-parent rule sees it: none
// for an empty path or a bare root, "" for a single relative name.
std::optional<fs::path> parent_of(const fs::path& p) {
  // Trailing slashes go first, so "/a/b/" gives "/a" and not "/a/b". The size test keeps a bare
  // "/" from becoming empty.
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.find_last_of('/');
  if (slash == std::string::npos) return fs::path();
  // For "/a" the text before the slash is empty, which would read as a relative path, so the root
  // is returned by name.
  if (slash == 0) return fs::path("/");
  return fs::path(s.substr(0, slash));
}

void push_tokenizer_candidates(std::vector<fs::path>& list, const fs::path& base) {
  kernel::push_unique_path(list, base / kTokenizerFileName);
  kernel::push_unique_path(list, base / "resources" / kTokenizerFileName);
}

// An unset variable and one that is not valid UTF-8 both count as absent; one set to the empty
// string counts as present.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!utils::is_valid_utf8(value)) return std::nullopt;
  return value;
}

// The outcome of a job on the blocking pool that the caller waits for with a limit. An expired
// job is abandoned, not stopped: it keeps its own state alive until it ends.
template <class T>
struct TimedOutcome {
  // Starts as kTimedOut, so an outcome returned untouched means the limit expired. kDone says that
  // the job returned, not that it succeeded: when T is a Result, the caller must still look inside
  // it.
  enum class Kind { kDone, kFailed, kTimedOut } kind = Kind::kTimedOut;
  std::optional<T> value;
  std::string failure;  // what ended the job abnormally
};

template <class T>
TimedOutcome<T> run_blocking_with_limit(std::function<T()> job, std::chrono::milliseconds limit) {
  // Shared with the job, because after a timeout this function returns while the job still has to
  // store its result somewhere.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  utils::spawn_blocking([promise, job = std::move(job)]() {
    try {
      promise->set_value(job());
    } catch (...) {
      // Carries the exception over to the waiting thread, where future.get() throws it again and
      // it becomes kFailed.
      promise->set_exception(std::current_exception());
    }
  });
  TimedOutcome<T> outcome;
  // Leaving here does not block: a future obtained from a promise, unlike one from std::async,
  // does not wait when it is destroyed.
  if (future.wait_for(limit) != std::future_status::ready) return outcome;
  try {
    outcome.value = future.get();
    outcome.kind = TimedOutcome<T>::Kind::kDone;
  } catch (const std::exception& e) {
    outcome.kind = TimedOutcome<T>::Kind::kFailed;
    outcome.failure = fmt::format("job failed: {}", e.what());
  } catch (...) {
    outcome.kind = TimedOutcome<T>::Kind::kFailed;
    outcome.failure = "job failed";
  }
  return outcome;
}

Result<fs::path> hub_fetch_tokenizer(const HubClient& client) {
  return hub_get_file(client, kTokenizerRepo, kTokenizerFileName);
}

}  // namespace

void set_embedding_resource_dir(std::optional<fs::path> dir) {
  std::lock_guard lock(resource_dir_mutex());
  resource_dir() = std::move(dir);
}

// Returns a copy made under the lock, so the caller holds no reference into the guarded value.
std::optional<fs::path> embedding_resource_dir() {
  std::lock_guard lock(resource_dir_mutex());
  return resource_dir();
}

// Each base adds two paths: up to three bases from the resource folder and its two ancestors, two
// from the working directory and two from the executable, so 6 + 4 + 4 = 14. For "/opt/app/res"
// the first three bases are "/opt/app/res", "/opt/app" and "/opt".
std::vector<fs::path> resource_tokenizer_candidates() {
  std::vector<fs::path> list;
  {
    std::lock_guard lock(resource_dir_mutex());
    if (const auto& r = resource_dir()) {
      push_tokenizer_candidates(list, *r);
      if (auto parent = parent_of(*r)) {
        push_tokenizer_candidates(list, *parent);
        if (auto grandparent = parent_of(*parent)) push_tokenizer_candidates(list, *grandparent);
      }
    }
  }
  std::error_code ec;
  // If the working directory cannot be read, its candidates are left out and the search goes on.
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    push_tokenizer_candidates(list, cwd / kernel::kShellProjectFolder / "resources");
    push_tokenizer_candidates(list, cwd / "resources");
  }
  if (auto exe = kernel::executable_path()) {
    if (auto dir = parent_of(*exe)) {
      push_tokenizer_candidates(list, *dir / "resources");
      push_tokenizer_candidates(list, *dir / "../resources");
    }
  }
  return list;
}

std::optional<fs::path> find_resource_tokenizer() {
  for (const auto& candidate : resource_tokenizer_candidates())
    if (utils::path_exists(candidate)) return candidate;
  return std::nullopt;
}

// HF_HUB_CACHE and HF_HOME are not consulted here; create_hub_client reads them first and falls
// back to this folder.
fs::path hf_cache_dir() {
  fs::path home;
  if (auto h = env_text("HOME")) {
    home = *h;
  } else if (auto u = env_text("USERPROFILE")) {
    home = *u;
  } else {
    home = ".";
  }
  return home / ".cache" / "huggingface" / "hub";
}

// Directory listing order is unspecified, so with several snapshots that hold the file, which one
// wins is not fixed. The error_code overloads make an unreadable folder count as "not found"
// instead of throwing.
std::optional<fs::path> find_hf_cache_tokenizer(const fs::path& cache) {
  const fs::path model = cache / kTokenizerCacheModelFolder;
  if (!utils::path_exists(model)) return std::nullopt;
  const fs::path snapshots = model / "snapshots";
  if (!utils::path_exists(snapshots)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / kTokenizerFileName;
    if (utils::path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// "/proj/target/release/app" is a development build and "/usr/bin/app" a packaged one. The
// comparison is case-sensitive, so a folder named "Release" counts as packaged. A bare "app" or
// "/app" has no folder name to judge by and gives false.
bool is_packaged_executable(const fs::path& executable) {
  auto dir = parent_of(executable);
  if (!dir || dir->empty()) return false;
  std::string name = utils::to_valid_utf8(dir->filename().string());
  if (name.empty()) return false;
  return name != "release" && name != "debug";
}

// An unknown executable path counts as not packaged, which leaves the hub steps open to
// init_model.
bool is_packaged_app() {
  auto exe = kernel::executable_path();
  return exe && is_packaged_executable(*exe);
}

Result<fs::path> hub_tokenizer_lookup() {
  PAPYREL_TRY(HubClient client, create_hub_client());
  return hub_fetch_tokenizer(client);
}

// With the default limits the attempts and pauses can take up to 90 + 3 + 180 + 6 + 300 = 579
// seconds, spent on the calling thread.
Result<fs::path> download_tokenizer_with_retry(const HubLimits& limits) {
  const auto started = Clock::now();
  embedding_verbose_log("download_tokenizer_with_retry start");
  std::optional<fs::path> downloaded;
  std::string last_error;
  for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
    embedding_verbose_log(fmt::format("download attempt {}/{}: getting tokenizer.json from repo", attempt,
                                      kDownloadAttempts));
    // A new client for each attempt, since an abandoned earlier one may still be running with its
    // own. Failing to create one ends the function at once, without a retry.
    auto client = create_hub_client();
    if (!client) return Errf("Failed to create HF API for retry: {}", client.error());
    const auto limit = limits.attempts[static_cast<std::size_t>(attempt - 1)];
    // The job captures its own copy of the client because it may outlive this loop iteration.
    auto outcome = run_blocking_with_limit<Result<fs::path>>(
        [client = *client] { return hub_fetch_tokenizer(client); }, limit);
    using Kind = TimedOutcome<Result<fs::path>>::Kind;
    // Two layers are tested: the job returned, and the Result it returned holds a path.
    if (outcome.kind == Kind::kDone && *outcome.value) {
      embedding_verbose_log(fmt::format("tokenizer downloaded successfully on attempt {}", attempt));
      downloaded = **outcome.value;
      break;
    }
    const long long limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (outcome.kind == Kind::kDone) {
      last_error = fmt::format("Download error: {}", outcome.value->error());
      embedding_verbose_log(fmt::format("download attempt {} failed: {}", attempt, last_error));
    } else if (outcome.kind == Kind::kFailed) {
      last_error = fmt::format("Task join error: {}", outcome.failure);
      embedding_verbose_log(fmt::format("download attempt {} failed: {}", attempt, last_error));
    } else {
      last_error = fmt::format("Download timeout after {} seconds", limit_s);
      embedding_verbose_log(fmt::format("download attempt {} timed out after {}s", attempt, limit_s));
    }
    if (attempt < kDownloadAttempts) {
      const auto pause = limits.pause_unit * attempt;
      embedding_verbose_log(fmt::format(
          "waiting {}s before retry", std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
      std::this_thread::sleep_for(pause);
    }
  }
  if (!downloaded) {
    return Errf(
        "Failed to download tokenizer after {} attempts. Last error: {}. Please check your internet connection and "
        "try again.",
        kDownloadAttempts, last_error);
  }

  embedding_verbose_log(fmt::format("tokenizer downloaded to {}", display(*downloaded)));
  const auto parse_started = Clock::now();
  auto tokenizer = Tokenizer::from_file(*downloaded);
  if (!tokenizer) {
    // A reply cut short where the peer gave no length reads as a whole file; kept in the cache, it
    // would fail every later start-up the same way instead of being downloaded again.
    std::error_code ec;
    // The error code is ignored so that a failed removal does not hide the parse error reported
    // next.
    fs::remove(*downloaded, ec);
    return Errf("Failed to load tokenizer: {}", tokenizer.error());
  }
  embedding_verbose_log(fmt::format("downloaded tokenizer loaded from file in {}ms", elapsed_ms(parse_started)));
  embedding_verbose_log(fmt::format("downloaded tokenizer ready (total: {}ms)", elapsed_ms(started)));
  // The install rule keeps the first tokenizer, so when init_model_locked loads the returned path
  // again, that second copy is dropped and still counts as success.
  PAPYREL_CHECK(install_tokenizer(std::make_unique<Tokenizer>(std::move(*tokenizer))));
  return *downloaded;
}

namespace {

// Expects the caller to hold init_lock(), which keeps two threads from searching or downloading at
// once.
Status init_model_locked(const HubLimits& limits) {
  const auto started = Clock::now();
  embedding_verbose_log("init_model start");
  const auto candidates = resource_tokenizer_candidates();
  const std::string tried = join_paths(candidates);
  embedding_verbose_log(fmt::format("checking bundled tokenizer candidates: {}", tried));
  if (auto bundled = find_resource_tokenizer()) {
    embedding_verbose_log(fmt::format("found bundled tokenizer at {}", display(*bundled)));
    // The first existing candidate decides: if it fails to load, that error is returned and
    // neither later candidates nor the cache are tried.
    return load_tokenizer_file(*bundled, started);
  }

  const fs::path cache = hf_cache_dir();
  embedding_verbose_log(fmt::format("checking Hugging Face cache at {}", display(cache)));
  if (auto cached = find_hf_cache_tokenizer(cache)) {
    embedding_verbose_log(fmt::format("found cached tokenizer at {}", display(*cached)));
    return load_tokenizer_file(*cached, started);
  }

  // This return must stay ahead of the hub steps, as it is what keeps a packaged program off the
  // network.
  if (is_packaged_app()) {
    std::string message = fmt::format("Bundled tokenizer not found in packaged app. Tried: {}. Cache dir: {}", tried,
                                      display(cache));
    embedding_log(message);
    return Err(std::move(message));
  }

  embedding_verbose_log("tokenizer not found locally, checking Hugging Face Hub");
  std::optional<fs::path> path;
  // The job captures nothing, so it can run on after the limit without touching this frame.
  auto lookup = run_blocking_with_limit<Result<fs::path>>([] { return hub_tokenizer_lookup(); }, limits.lookup);
  using Kind = TimedOutcome<Result<fs::path>>::Kind;
  // Just one outcome sets the path: a lookup that succeeded and whose file exists. The others are
  // logged and fall through to the download.
  if (lookup.kind == Kind::kDone && *lookup.value) {
    if (utils::path_exists(**lookup.value)) {
      embedding_verbose_log(fmt::format("{} returned tokenizer path {}", kHubTag, display(**lookup.value)));
      path = **lookup.value;
    } else {
      embedding_verbose_log(fmt::format("{} returned missing path, downloading tokenizer", kHubTag));
    }
  } else if (lookup.kind == Kind::kDone) {
    embedding_verbose_log(fmt::format("{} get tokenizer failed: {}; downloading", kHubTag, lookup.value->error()));
  } else if (lookup.kind == Kind::kFailed) {
    embedding_verbose_log(fmt::format("{} task join error: {}; downloading", kHubTag, lookup.failure));
  } else {
    embedding_verbose_log(fmt::format("{} cache check timed out; downloading tokenizer", kHubTag));
  }
  if (!path) {
    PAPYREL_TRY(path, download_tokenizer_with_retry(limits));
  }
  PAPYREL_CHECK(load_tokenizer_file(*path, started));
  embedding_verbose_log(fmt::format("init_model finished in {}ms", elapsed_ms(started)));
  return {};
}

}  // namespace

// The first check spares callers the queue once a tokenizer is installed. A failure is not
// remembered, so the next caller in the queue runs the whole search again.
Status init_model() {
  PAPYREL_TRY(bool ready, embedding_model_ready());
  if (ready) return {};
  std::lock_guard guard(init_lock());
  // Checked again because the previous holder of the lock may have installed the tokenizer while
  // this caller waited.
  PAPYREL_TRY(ready, embedding_model_ready());
  if (ready) return {};
  return init_model_locked(HubLimits{});
}

// A failure is logged and goes no further; a later init_model call starts the search afresh.
void embedding_warmup() {
  const auto started = Clock::now();
  auto status = init_model();
  if (status) {
    utils::log_stderr(fmt::format("[startup] embedding model ready in {}ms", elapsed_ms(started)));
  } else {
    utils::log_stderr(fmt::format("[startup] embedding init_model failed in {}ms: {}", elapsed_ms(started),
                                  status.error()));
  }
}

}  // namespace papyrel::embedding

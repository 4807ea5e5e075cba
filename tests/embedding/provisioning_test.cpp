/*
 * Checks how the tokenizer file is found, downloaded and installed: the local candidates, the
 * cache folder, init_model() and the hub download with its retries and redirects. The hub is an
 * HttpStub on loopback, reached by pointing HF_ENDPOINT at it, with HF_HUB_CACHE naming a
 * temporary folder for what is written; its request count shows whether the network was used.
 * Readiness, the resource folder and the environment are process-wide state, so tests that may
 * install a model run inside IN_FRESH_PROCESS, and the others put back what they change.
 */
#include "embedding/provisioning.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kernel/resource_paths.h"
#include "embedding/embedder.h"
#include "embedding/hub_client.h"
#include "fresh_process.h"
#include "http_stub.h"
#include "support/temp_dir.h"
#include "utils/files.h"

namespace papyrel::embedding {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kMinilm = fs::path(PAPYREL_TESTDATA_DIR) / "models" / "all-MiniLM-L6-v2" / "tokenizer.json";
// The path the client builds from repository, revision and file name. Stubs match requests against
// it and the 503 test expects it in the error text.
constexpr const char* kResolvePath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/tokenizer.json";

// Sets (or, with nullptr, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not stay valid
  // once the variable changes. An unset variable leaves old_ empty, which is distinct from one set
  // to an empty string.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than set to an empty string.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a pointer, not a copy, so the name has to outlive the object; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  // The separator goes in front of a path once out has text, so a and b give "a | b". The
  // packaged-build test expects the same form in the error from init_model().
  for (const auto& p : paths) out += (out.empty() ? "" : " | ") + p.string();
  return out;
}

TEST(TokenizerCandidates, ResourceFolderAndItsAncestorsComeFirst) {
  set_embedding_resource_dir(fs::path("/opt/papyrel/res"));
  auto list = resource_tokenizer_candidates();
  // Reset before the assertions: a failing ASSERT returns from the test and would leave the folder
  // set for the tests that follow.
  set_embedding_resource_dir(std::nullopt);
  ASSERT_GE(list.size(), 6u);
  // Two candidates for each of three folders: /opt/papyrel/res, /opt/papyrel and /opt, each tried
  // directly and then with resources below it. The upward walk ends there, since entry 6 already
  // belongs to the working folder.
  const std::vector<fs::path> head(list.begin(), list.begin() + 6);
  EXPECT_EQ(head, (std::vector<fs::path>{"/opt/papyrel/res/tokenizer.json", "/opt/papyrel/res/resources/tokenizer.json",
                                         "/opt/papyrel/tokenizer.json", "/opt/papyrel/resources/tokenizer.json",
                                         "/opt/tokenizer.json", "/opt/resources/tokenizer.json"}))
      << joined(list);
  EXPECT_LE(list.size(), 14u);
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(list[6], cwd / kernel::kShellProjectFolder / "resources" / "tokenizer.json");
  // The ".." stays in the candidate as written, so the expected path has to contain it too.
  EXPECT_EQ(list.back(), *kernel::executable_dir() / "../resources" / "resources" / "tokenizer.json");
}

TEST(TokenizerCandidates, ExecutableFolderAsResourceFolderIsListedOnce) {
  const fs::path exe_dir = *kernel::executable_dir();
  set_embedding_resource_dir(exe_dir);
  auto list = resource_tokenizer_candidates();
  set_embedding_resource_dir(std::nullopt);
  ASSERT_GE(list.size(), 2u);
  // The resource folder and the executable folder both lead to this path. Finding it at index 1
  // shows that the earlier entry is the one kept.
  EXPECT_EQ(list[1], exe_dir / "resources" / "tokenizer.json");
  EXPECT_EQ(std::count(list.begin(), list.end(), exe_dir / "resources" / "tokenizer.json"), 1);
  // Paths equal component by component are listed once; "a/../b" is kept beside "b" because ".."
  // is not resolved.
  std::set<std::string> unique;
  for (const auto& p : list) unique.insert(p.string());
  EXPECT_EQ(unique.size(), list.size());
}

TEST(HfCache, HomeWinsOverUserProfileAndFallsBackToTheWorkingFolder) {
  {
    // Each block fixes both variables, so the machine's own HOME and USERPROFILE cannot decide the
    // result.
    ScopedEnv home("HOME", "/home/ada");
    ScopedEnv profile("USERPROFILE", "/users/ada");
    EXPECT_EQ(hf_cache_dir(), fs::path("/home/ada/.cache/huggingface/hub"));
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", "/users/ada");
    EXPECT_EQ(hf_cache_dir(), fs::path("/users/ada/.cache/huggingface/hub"));
  }
  {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv profile("USERPROFILE", nullptr);
    EXPECT_EQ(hf_cache_dir(), fs::path("./.cache/huggingface/hub"));
  }
}

TEST(HfCache, FirstSnapshotHoldingTheFileWins) {
  TempDir cache;
  EXPECT_EQ(find_hf_cache_tokenizer(cache.path()), std::nullopt);
  const fs::path snapshots = cache / kTokenizerCacheModelFolder / "snapshots";
  // A snapshot without the file and a plain file beside the snapshots are both passed over; the
  // answer stays nullopt until bbb gets a tokenizer.
  fs::create_directories(snapshots / "aaa");
  testing::write_text(snapshots / "plain-file", "x");
  EXPECT_EQ(find_hf_cache_tokenizer(cache.path()), std::nullopt);
  fs::create_directories(snapshots / "bbb");
  testing::write_text(snapshots / "bbb" / "tokenizer.json", "{}");
  EXPECT_EQ(find_hf_cache_tokenizer(cache.path()), snapshots / "bbb" / "tokenizer.json");
}

TEST(BuildKind, OnlyReleaseAndDebugFoldersAreDevelopmentBuilds) {
  // The folder holding the executable decides, and case matters: release and debug mean a
  // development build, Release does not. A path whose parent has no name, such as papyrel or
  // /papyrel, also counts as not packaged.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/src/target/release/papyrel", false}, {"/src/target/debug/papyrel", false},
      {"/opt/Release/papyrel", true},         {"/usr/bin/papyrel", true},
      {"papyrel", false},                     {"/papyrel", false},
  };
  for (const auto& [path, packaged] : cases) EXPECT_EQ(is_packaged_executable(path), packaged) << path;
}

// ---------------------------------------------------------------------------------------------
// init_model, in fresh processes (the state becomes ready once per process).

// A working folder, home and resource folder of our own, with nothing in them.
struct Isolated {
  // root comes first because resources is initialised from it. The three folders searched upwards,
  // resources, b and a, then all lie inside the temporary root, where no stray tokenizer can be
  // picked up.
  TempDir root;
  fs::path resources = root / "a/b/resources";
  // Nothing here is restored, so this struct belongs inside IN_FRESH_PROCESS. A failed chdir is
  // recorded with ADD_FAILURE because the ASSERT macros return from the function, which a
  // constructor does not allow.
  Isolated() {
    fs::create_directories(resources);
    fs::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    if (::chdir(root.path().c_str()) != 0) ADD_FAILURE() << "chdir";
    set_embedding_resource_dir(resources);
  }
  fs::path cache_dir() const { return root / "home/.cache/huggingface/hub"; }
};

// Offline: a hub on loopback that would answer every request is never asked.
TEST(InitModel, PackagedBuildWithoutLocalFileListsEveryPlaceAndStaysOffline) {
  // The expected message is built from the candidate list under the same folders init_model() saw,
  // so it holds wherever the temporary root lies. Afterwards the model is still reported as not
  // ready, without an error.
  IN_FRESH_PROCESS({
    Isolated env;
    HttpStub hub([](const std::string&) -> std::optional<StubResponse> { return StubResponse{200, "{}", {}}; });
    ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
    auto status = init_model();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), fmt::format("Bundled tokenizer not found in packaged app. Tried: {}. Cache dir: {}",
                                          joined(resource_tokenizer_candidates()), env.cache_dir().string()));
    EXPECT_EQ(hub.requests(), 0);
    EXPECT_EQ(embedding_model_ready(), Result<bool>(false));
  });
}

TEST(InitModel, BrokenShippedFileFailsEveryTimeWithoutTryingTheCache) {
  if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  // The cache holds a good copy, so a fallback to it would make init_model() succeed and fail the
  // test. The second round shows that the first failure is neither remembered as success nor
  // replaced by another error.
  IN_FRESH_PROCESS({
    Isolated env;
    testing::write_text(env.resources / "tokenizer.json", "not a tokenizer");
    fs::create_directories(env.cache_dir() / kTokenizerCacheModelFolder / "snapshots" / "r1");
    fs::copy_file(kMinilm, env.cache_dir() / kTokenizerCacheModelFolder / "snapshots" / "r1" / "tokenizer.json");
    for (int i = 0; i < 2; ++i) {
      auto status = init_model();
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().rfind("Failed to load tokenizer: ", 0), 0u) << status.error();
    }
    EXPECT_EQ(embedding_model_ready(), Result<bool>(false));
  });
}

TEST(InitModel, UsesTheCachedFileThenAnswersAtOnce) {
  if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  // The snapshot is deleted after the first init_model(). The second call and embed_text() can
  // then succeed only from what is already in memory.
  IN_FRESH_PROCESS({
    Isolated env;
    const fs::path snapshot = env.cache_dir() / kTokenizerCacheModelFolder / "snapshots" / "r1";
    fs::create_directories(snapshot);
    fs::copy_file(kMinilm, snapshot / "tokenizer.json");
    ASSERT_TRUE(init_model().has_value());
    EXPECT_EQ(embedding_model_ready(), Result<bool>(true));
    fs::remove(snapshot / "tokenizer.json");
    EXPECT_TRUE(init_model().has_value());
    auto v = embed_text("hello");
    EXPECT_TRUE(v.has_value());
  });
}

TEST(InitModel, ConcurrentCallersShareOneInitialisation) {
  if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  // The file is in place before the threads start, so each of the eight calls must succeed,
  // whether it does the loading or meets one in progress. The counter is atomic because all the
  // threads add to it.
  IN_FRESH_PROCESS({
    Isolated env;
    fs::copy_file(kMinilm, env.resources / "tokenizer.json");
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += init_model().has_value() ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
  });
}

// ---------------------------------------------------------------------------------------------
// The hub download, against a loopback server.

// Short pauses between attempts, and limits that a loopback answer meets however busy the machine.
HubLimits test_limits() {
  HubLimits limits;
  limits.lookup = std::chrono::seconds(60);
  limits.attempts = {std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
  // The pauses grow by one unit per failed attempt: 50 ms, then 100 ms, so three attempts wait 150
  // ms in all.
  limits.pause_unit = std::chrono::milliseconds(50);
  return limits;
}

// Attempts that end at once by their limit, for a hub that never answers.
HubLimits expiring_limits() {
  // The pause unit is inherited, so a silent hub costs about three times 300 ms plus 150 ms of
  // pauses.
  HubLimits limits = test_limits();
  limits.lookup = std::chrono::milliseconds(500);
  limits.attempts = {std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  return limits;
}

TEST(HubDownload, FetchesIntoTheCacheAndInstallsTheTokenizer) {
  if (!fs::exists(kMinilm)) GTEST_SKIP() << "sample tokenizer not found: " << kMinilm;
  // body is declared before hub because the handler reads it from the serving thread, which the
  // stub's destructor joins. The commit id in the reply header becomes the snapshot folder's name
  // and the content of refs/main.
  IN_FRESH_PROCESS({
    const std::string body = *utils::read_file(kMinilm);
    HttpStub hub([&](const std::string& path) -> std::optional<StubResponse> {
      // Any other path gets a 404, so a wrongly built URL fails the download instead of passing
      // unnoticed.
      if (path != kResolvePath) return StubResponse{404, "no", {}};
      return StubResponse{200, body, {"X-Repo-Commit: abc123"}};
    });
    TempDir cache;
    ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
    ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
    auto path = download_tokenizer_with_retry(test_limits());
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, cache / kTokenizerCacheModelFolder / "snapshots" / "abc123" / "tokenizer.json");
    EXPECT_EQ(testing::read_text(*path), body);
    EXPECT_EQ(testing::read_text(cache / kTokenizerCacheModelFolder / "refs" / "main"), "abc123");
    EXPECT_EQ(embedding_model_ready(), Result<bool>(true));
    // A second lookup is answered from the cache.
    auto again = hub_tokenizer_lookup();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *path);
    EXPECT_EQ(hub.requests(), 1);
  });
}

TEST(HubDownload, ThreeFailedAttemptsQuoteOnlyTheLastFailure) {
  HttpStub hub([](const std::string&) -> std::optional<StubResponse> { return StubResponse{503, "busy", {}}; });
  TempDir cache;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
  ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
  const auto limits = test_limits();
  // The elapsed time is checked only from below, so a slow machine cannot fail the test; with
  // these limits the pauses alone take 150 ms.
  const auto started = std::chrono::steady_clock::now();
  auto path = download_tokenizer_with_retry(limits);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error(), fmt::format("Failed to download tokenizer after 3 attempts. Last error: Download error: "
                                      "HTTP status 503 for {}{}. Please check your internet connection and try again.",
                                      hub.url(), kResolvePath));
  EXPECT_EQ(hub.requests(), 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, limits.pause_unit * 3);  // 1 + 2 units of pause
  EXPECT_FALSE(fs::exists(cache / kTokenizerCacheModelFolder / "snapshots"));
}

TEST(HubDownload, AttemptsThatOutliveTheirLimitAreAbandoned) {
  // The connection is accepted and read but gets no answer, so the client's own limit is what ends
  // each attempt.
  HttpStub hub([](const std::string&) -> std::optional<StubResponse> { return std::nullopt; });
  TempDir cache;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
  ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
  auto path = download_tokenizer_with_retry(expiring_limits());
  ASSERT_FALSE(path.has_value());
  // The limit is reported in whole seconds, so the 300 ms of expiring_limits() reads as 0.
  EXPECT_NE(path.error().find("Last error: Download timeout after 0 seconds."), std::string::npos) << path.error();
}

TEST(HubDownload, UnreachableHubFailsWithTheClientError) {
  TempDir cache;
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once and
  // the 60-second limits do not come into play.
  ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:1");
  ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
  auto path = download_tokenizer_with_retry(test_limits());
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().find("Last error: Download error: Couldn't connect to server"), std::string::npos)
      << path.error();
}

// A reply that is no tokenizer (a page, or a tokenizer cut short by a peer that gave no length) is
// refused and not left in the cache: the next start-up downloads it again.
TEST(HubDownload, DownloadedFileThatIsNoTokenizerIsRefusedAndNotCached) {
  // The stub sends a Content-Length that matches either body, so the transfer itself succeeds and
  // only loading the file can fail.
  for (const std::string& body : {std::string("<html>"), std::string("{\"version\": \"1.0\", \"model\": {\"vocab\": {")}) {
    SCOPED_TRACE(body);
    HttpStub hub([&](const std::string&) -> std::optional<StubResponse> { return StubResponse{200, body, {}}; });
    TempDir cache;
    ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
    ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
    auto path = download_tokenizer_with_retry(test_limits());
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().rfind("Failed to load tokenizer: ", 0), 0u) << path.error();
    // A file that fails to load is not fetched again within the call, unlike the 503 answers
    // above, which take three requests.
    EXPECT_EQ(hub.requests(), 1);
    (void)hub_tokenizer_lookup();
    EXPECT_EQ(hub.requests(), 2);  // nothing in the cache to trust: the hub is asked again
  }
}

TEST(HubClient, UnsafeRevisionFromTheServerIsNotUsedAsAFolder) {
  HttpStub hub([](const std::string&) -> std::optional<StubResponse> {
    // Joined to the snapshots folder, this value would climb two levels out of it. The folder is
    // named main instead, the revision in the request path.
    return StubResponse{200, "{}", {"X-Repo-Commit: ../../escape"}};
  });
  TempDir cache;
  ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
  ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
  auto client = create_hub_client();
  ASSERT_TRUE(client.has_value());
  // hub_get_file() stores the body without loading it as a tokenizer, so a bare {} is enough here.
  auto path = hub_get_file(*client, kTokenizerRepo, kTokenizerFileName);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, cache / kTokenizerCacheModelFolder / "snapshots" / "main" / "tokenizer.json");
}

// The commit id usually arrives on the redirect to the file's storage, not on the final answer.
TEST(HubClient, CommitIdIsTakenFromTheFirstHeadOfTheRedirectChainThatNamesIt) {
  struct Case {
    const char* name;
    bool absolute_location;
    const char* final_commit;  // on the final answer too, or nullptr
  };
  const Case cases[] = {
      {"relative location", false, nullptr},
      {"absolute location", true, nullptr},
      {"final answer names another commit", false, "fff999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before hub because the handler refers to it. Left empty it makes the Location
    // headers relative, as in "/hop/1".
    std::string base;
    HttpStub hub([&](const std::string& path) -> std::optional<StubResponse> {
      // The chain is 302, then 307, then 200, which makes the three requests counted at the end.
      // The commit id comes with the first answer only, unless the case adds another to the last.
      if (path == kResolvePath) return StubResponse{302, "", {"X-Repo-Commit: abc123", "Location: " + base + "/hop/1"}};
      if (path == "/hop/1") return StubResponse{307, "", {"Location: " + base + "/store/tokenizer.json"}};
      if (path == "/store/tokenizer.json") {
        std::vector<std::string> headers;
        if (c.final_commit) headers.push_back(std::string("X-Repo-Commit: ") + c.final_commit);
        return StubResponse{200, "{\"model\": {}}", headers};
      }
      return StubResponse{404, "no", {}};
    });
    // The address is known only once the stub has its port. Setting it before the first request
    // means the serving thread does not read the string while it changes.
    if (c.absolute_location) base = hub.url();
    TempDir cache;
    ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
    ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
    auto client = create_hub_client();
    ASSERT_TRUE(client.has_value());
    auto path = hub_get_file(*client, kTokenizerRepo, kTokenizerFileName);
    ASSERT_TRUE(path.has_value()) << path.error();
    // Also holds where the final answer says fff999: the first commit id seen in the chain is
    // kept.
    EXPECT_EQ(*path, cache / kTokenizerCacheModelFolder / "snapshots" / "abc123" / "tokenizer.json");
    EXPECT_EQ(testing::read_text(*path), "{\"model\": {}}");
    EXPECT_EQ(testing::read_text(cache / kTokenizerCacheModelFolder / "refs" / "main"), "abc123");
    EXPECT_EQ(hub.requests(), 3);
  }
}

TEST(HubClient, BrokenRedirectChainsFailWithTheClientErrorAndLeaveNothingBehind) {
  struct Case {
    const char* name;
    HttpStub::Handler handler;
    const char* error;
    int requests;
  };
  const Case cases[] = {
      {"endless", [](const std::string& path) -> std::optional<StubResponse> {
         // Each target is the requested path plus an x, so the chain has no end. The first request
         // and ten followed redirects make 11; the redirect in the eleventh answer is refused.
         return StubResponse{301, "", {"Location: " + path + "x"}};
       },
       "Number of redirects hit maximum amount: Maximum (10) redirects followed", 11},
      {"unparsable target", [](const std::string&) -> std::optional<StubResponse> {
         // The bracket of the IPv6 address is not closed, so the target cannot be parsed and no
         // second request is sent.
         return StubResponse{302, "", {"Location: http://[::1"}};
       },
       "URL using bad/illegal format or missing URL: The redirect target URL could not be parsed: Bad IPv6 address", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStub hub(c.handler);
    TempDir cache;
    ScopedEnv endpoint("HF_ENDPOINT", hub.url().c_str());
    ScopedEnv hub_cache("HF_HUB_CACHE", cache.path().c_str());
    auto client = create_hub_client();
    ASSERT_TRUE(client.has_value());
    auto path = hub_get_file(*client, kTokenizerRepo, kTokenizerFileName);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), c.error);
    EXPECT_EQ(hub.requests(), c.requests);
    // The blobs folder must exist, as is_empty throws on a missing path, but it may hold no
    // partial download.
    EXPECT_TRUE(fs::is_empty(cache / kTokenizerCacheModelFolder / "blobs"));
    EXPECT_FALSE(fs::exists(cache / kTokenizerCacheModelFolder / "snapshots"));
  }
}

}  // namespace
}  // namespace papyrel::embedding

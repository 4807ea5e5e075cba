// `generate_embeddings` through the real program.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ServeSession;
using testing::TempDir;

// Looks in the resources folder set at build time; without a tokenizer there, the vector test is
// skipped.
bool build_has_tokenizer() { return fs::exists(fs::path(PAPYREL_RESOURCES_DIR) / "tokenizer.json"); }

// A macro because ASSERT_TRUE and GTEST_SKIP return from the function they stand in; in a helper
// function they would end only the helper. A missing program is a failure, a missing tokenizer
// only a skip.
#define REQUIRE_PROGRAM_AND_TOKENIZER()                                                        \
  do {                                                                                         \
    ASSERT_TRUE(fs::exists(PAPYREL_BINARY)) << "build the papyrel program first";              \
    if (!build_has_tokenizer()) GTEST_SKIP() << "no tokenizer in " << PAPYREL_RESOURCES_DIR;   \
  } while (0)

// The mix covers an empty text, multi-byte characters and a very long text, all of which must
// survive the trip through JSON.
json texts() {
  return json::array({"Semantic search over papers", "", "Emoji 😀 and 中文", "Mixed models in R",
                      std::string(5000, 'a') + " truncated", "Hello, world!", "Cluster ensembles", "x"});
}

TEST(GenerateEmbeddingsE2E, BatchSizesGiveIdenticalVectorsAndNoEvents) {
  REQUIRE_PROGRAM_AND_TOKENIZER();
  TempDir app_data;
  ServeSession serve(app_data.path());
  auto empty = serve.call("generate_embeddings", {{"texts", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, nlohmann::ordered_json::array());

  // Sent without batchSize, so the default is the reference for the explicit sizes below.
  auto reference = serve.call("generate_embeddings", {{"texts", texts()}});
  ASSERT_TRUE(reference.ok) << reference.error;
  ASSERT_EQ(reference.value.size(), texts().size());
  for (const auto& v : reference.value) {
    ASSERT_EQ(v.size(), 384u);
    double sum = 0;
    for (const auto& x : v) sum += x.get<double>() * x.get<double>();
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  // The eight texts are split into eight batches, then 7 + 1, then a single batch.
  for (int batch : {1, 7, 1000}) {
    auto answer = serve.call("generate_embeddings", {{"texts", texts()}, {"batchSize", batch}});
    ASSERT_TRUE(answer.ok) << answer.error;
    // Compares the serialised text, so a difference in any printed digit or in the order of the
    // vectors fails the test.
    EXPECT_EQ(answer.value.dump(), reference.value.dump()) << "batch size " << batch;
  }
  auto zero = serve.call("generate_embeddings", {{"texts", texts()}, {"batchSize", 0}});
  EXPECT_FALSE(zero.ok);
  // The command names its own parameter, batchSize; embed_in_batches words the same refusal
  // differently.
  EXPECT_EQ(zero.error, "Invalid batchSize: 0 (must be at least 1)");
  // A number where a text is expected must be refused, and the session must still end normally
  // afterwards.
  auto bad = serve.call("generate_embeddings", {{"texts", json::array({1})}});
  EXPECT_FALSE(bad.ok);
  // Checked after all the calls, so it covers the successful and the refused ones alike.
  EXPECT_TRUE(serve.events("import-progress").empty());
  EXPECT_EQ(serve.close_and_wait(), 0);

  // A second process gives the same bits.
  TempDir other_data;
  // The second process gets its own app data folder, so it cannot reuse anything the first one
  // stored there. Batches of 3 split the texts as 3 + 3 + 2.
  ServeSession other(other_data.path());
  auto again = other.call("generate_embeddings", {{"texts", texts()}, {"batchSize", 3}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value.dump(), reference.value.dump());
}

// Runs a copy of the program placed at `exe`, from `cwd`, with HOME pointing into `home`.
struct Run {
  // Stays -1 when the program was ended by a signal, a value no normal exit can give.
  int exit_code = -1;
  std::string out;
};

// Forks, replaces the child with the program and blocks until it ends. Standard output and
// standard error share one file in cwd, which each run truncates, so the result holds only the
// latest run's output. The path cwd must be absolute, because the child opens that file after
// changing into the folder.
Run run_copy(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& args,
             const std::vector<std::string>& extra_env) {
  std::string out_file = (cwd / "out.txt").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // putenv keeps the pointer and does not copy the string, so extra_env has to live until execv.
    // Only the child's environment changes; variables not listed are inherited.
    for (const auto& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
    int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // The first argument is the program's own path, and execv needs a null pointer at the end of
    // the list.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    // Reached only when execv fails. _exit ends the child without running the exit handlers or
    // flushing the buffers it inherited from the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  // WEXITSTATUS has a meaning only after a normal exit, hence the check before it.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_text(out_file);
  return r;
}

// A copy of the program in a folder of the given name, with no tokenizer anywhere near it.
fs::path copy_program(const TempDir& dir, const std::string& folder) {
  // The home and resources folders are created empty so that look-ups there find nothing. The name
  // of the program's folder matters: the tests get the packaged-app error from bin and the
  // download attempts from release.
  fs::create_directories(dir / folder);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "empty-resources");
  const fs::path exe = dir / folder / "papyrel";
  fs::copy_file(PAPYREL_BINARY, exe);
  // Adds the owner's execute bit and leaves the other permissions as they are.
  fs::permissions(exe, fs::perms::owner_exec, fs::perm_options::add);
  return exe;
}

TEST(GenerateEmbeddingsE2E, InstalledProgramWithoutTokenizerSaysWhereItLooked) {
  ASSERT_TRUE(fs::exists(PAPYREL_BINARY)) << "build the papyrel program first";
  TempDir dir;
  const fs::path exe = copy_program(dir, "bin");
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string()};
  const std::vector<std::string> common = {"--app-data", (dir / "data").string(), "--resources",
                                           (dir / "empty-resources").string(), "invoke", "generate_embeddings"};
  // Works on a copy of the common arguments, so one run's JSON does not carry over to the next.
  auto with = [&](const std::string& args) {
    auto a = common;
    a.push_back(args);
    return run_copy(exe, dir.path(), a, env);
  };
  // With no texts the command succeeds although no tokenizer can be found.
  auto empty = with(R"({"texts":[]})");
  EXPECT_EQ(empty.exit_code, 0) << empty.out;
  auto missing = with(R"({"texts":["x"]})");
  EXPECT_EQ(missing.exit_code, 1);
  // The folder given with --resources must be the first place listed, and the separator after it
  // shows that at least one more place follows.
  EXPECT_NE(missing.out.find("Bundled tokenizer not found in packaged app. Tried: " +
                             (dir / "empty-resources" / "tokenizer.json").string() + " | "),
            std::string::npos)
      << missing.out;
  // The cache folder in the message has to follow the HOME given to the child, not that of the
  // user running the tests.
  EXPECT_NE(missing.out.find(". Cache dir: " + (dir / "home/.cache/huggingface/hub").string()), std::string::npos);
}

TEST(GenerateEmbeddingsE2E, DevelopmentBuildOfflineGivesUpAfterThreeAttempts) {
  ASSERT_TRUE(fs::exists(PAPYREL_BINARY)) << "build the papyrel program first";
  TempDir dir;
  const fs::path exe = copy_program(dir, "release");
  // The endpoint is a loopback port where the connection is expected to fail, so the result does
  // not depend on the network. The separate hub cache keeps an earlier download on this machine
  // from being found.
  const std::vector<std::string> env = {"HOME=" + (dir / "home").string(), "HF_ENDPOINT=http://127.0.0.1:1",
                                        "HF_HUB_CACHE=" + (dir / "hub").string()};
  // Taken before the program starts, so the limit at the end covers its whole run, start-up
  // included.
  const auto started = std::chrono::steady_clock::now();
  auto run = run_copy(exe, dir.path(),
                      {"--app-data", (dir / "data").string(), "--resources", (dir / "empty-resources").string(),
                       "invoke", "generate_embeddings", R"({"texts":["x"]})"},
                      env);
  EXPECT_EQ(run.exit_code, 1);
  // Pins the number of attempts and also the underlying connection error, so a failure for some
  // other reason would not pass.
  EXPECT_NE(run.out.find("Failed to download tokenizer after 3 attempts. Last error: Download error: Couldn't connect "
                         "to server"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Please check your internet connection and try again."), std::string::npos);
  // Offline the client fails at once; what remains are the pauses (3 s, 6 s) of the warm-up's
  // attempt and of the command's own, 18 s in all. A client that waited out its limits instead
  // (5 s for the look-up, 90 s for the first attempt alone) would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(150));
}

}  // namespace
}  // namespace papyrel

/*
 * Checks how the folder of the grammar model is found and what the startup line reports about it.
 * The tests fill folders with dummy files, make them reachable through the environment variable,
 * the recorded resource folder, the app data folder or the working folder, and compare what
 * resolve_gec_model_dir returns. A folder qualifies by its files alone; no model is loaded. These
 * settings belong to the whole process, so the fixture clears them before each test and again
 * afterwards.
 */
#include "grammar/model_files.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::grammar {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Dummy contents are enough, because the search does not parse the files. Passing false leaves the
// tokenizer out and so gives an incomplete folder.
void make_model_files(const fs::path& dir, bool tokenizer = true) {
  fs::create_directories(dir);
  testing::write_text(dir / kGecEncoderFile, "x");
  testing::write_text(dir / kGecDecoderFile, "x");
  if (tokenizer) testing::write_text(dir / kGecTokenizerFile, "{}");
}

// Runs each test in a fresh working folder with no GEC_MODEL_DIR, no recorded resource folder and
// no app data folder, and puts all three back afterwards.
class ModelDirSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the move into work_, after which relative candidates such as resources/gec are
    // looked up there and not where the tests were started.
    old_cwd_ = fs::current_path();
    if (const char* v = std::getenv("GEC_MODEL_DIR")) old_env_ = v;
    ::unsetenv("GEC_MODEL_DIR");
    fs::current_path(work_.path());
    set_gec_resource_dir(std::nullopt);
    utils::reset_app_data_dir_for_tests();
  }
  void TearDown() override {
    // The working folder must be left before work_ is removed; members are destroyed only after
    // TearDown.
    fs::current_path(old_cwd_);
    if (old_env_)
      ::setenv("GEC_MODEL_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("GEC_MODEL_DIR");
    set_gec_resource_dir(std::nullopt);
    utils::reset_app_data_dir_for_tests();
  }

  TempDir work_;
  TempDir other_;
  fs::path old_cwd_;
  std::optional<std::string> old_env_;
};

TEST_F(ModelDirSearch, RequiredFilesMustBeRegularFiles) {
  const fs::path dir = other_ / "m";
  make_model_files(dir);
  EXPECT_TRUE(has_gec_model_files(dir));
  EXPECT_FALSE(has_gec_kv_decoder_file(dir));  // optional: the folder still qualifies
  testing::write_text(dir / kGecDecoderWithPastFile, "x");
  EXPECT_TRUE(has_gec_kv_decoder_file(dir));

  const fs::path no_tokenizer = other_ / "n";
  make_model_files(no_tokenizer, false);
  EXPECT_FALSE(has_gec_model_files(no_tokenizer));
  fs::create_directories(no_tokenizer / kGecTokenizerFile);  // a directory of that name does not count
  EXPECT_FALSE(has_gec_model_files(no_tokenizer));
}

TEST_F(ModelDirSearch, EnvironmentValueIsTrimmedAndAnIncompleteFolderIsPassedOver) {
  const fs::path env_dir = other_ / "env";
  make_model_files(env_dir);
  for (const std::string& value : {"  " + env_dir.string() + " ", env_dir.string() + "\n"}) {
    ::setenv("GEC_MODEL_DIR", value.c_str(), 1);
    EXPECT_EQ(resolve_gec_model_dir(), env_dir);
  }
  fs::remove(env_dir / kGecTokenizerFile);
  // Without its tokenizer the folder no longer qualifies, and no other candidate exists yet.
  EXPECT_EQ(resolve_gec_model_dir(), std::nullopt);
  make_model_files(work_ / "resources" / "gec");
  // Compared with current_path() because the system may spell work_ differently, for instance when
  // the temporary folder is reached through a symbolic link.
  EXPECT_EQ(resolve_gec_model_dir(), fs::current_path() / "resources" / "gec");

  // Only spaces: the working folder itself is the candidate.
  ::setenv("GEC_MODEL_DIR", "   ", 1);
  // resources/gec from the step above still exists, so finding the working folder shows that the
  // blank variable is tried first.
  make_model_files(work_.path());
  auto found = resolve_gec_model_dir();
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(fs::equivalent(*found, work_.path()));
}

TEST_F(ModelDirSearch, CandidatesInOrderAndNoCaching) {
  const fs::path app_data = other_ / "appdata";
  const fs::path recorded = other_ / "recorded" / "gec";
  utils::set_app_data_dir(app_data);
  EXPECT_EQ(resolve_gec_model_dir(), std::nullopt);

  // Folders are added from the lowest rank up, so each new one has to win over those already
  // there: app data, the recorded folder, resources/gec, then papyrel-shell/resources/gec.
  make_model_files(app_data / "gec");
  EXPECT_EQ(resolve_gec_model_dir(), app_data / "gec");
  set_gec_resource_dir(recorded);
  make_model_files(recorded);
  EXPECT_EQ(resolve_gec_model_dir(), recorded);
  make_model_files(work_ / "resources" / "gec");
  EXPECT_EQ(resolve_gec_model_dir(), fs::current_path() / "resources" / "gec");
  make_model_files(work_ / "papyrel-shell" / "resources" / "gec");
  EXPECT_EQ(resolve_gec_model_dir(), fs::current_path() / "papyrel-shell" / "resources" / "gec");

  // Removed while the program runs: the next search no longer finds it.
  fs::remove_all(work_ / "papyrel-shell");
  fs::remove_all(work_ / "resources");
  fs::remove_all(recorded);
  EXPECT_EQ(resolve_gec_model_dir(), app_data / "gec");
}

TEST_F(ModelDirSearch, StartupLineSaysWhereOrWhatIsMissing) {
  const std::string missing = describe_gec_assets();
  EXPECT_EQ(missing.rfind("startup: ONNX assets missing (run scripts/download_gec_model / set GEC_MODEL_DIR, or "
                          "place encoder+decoder+tokenizer under app data gec/). Probe exe_dir/resources/gec=",
                          0),
            0u)
      << missing;
  // Which of the two appears depends on whether the probed folder beside the program can be listed
  // on the machine running the test.
  EXPECT_TRUE(missing.find("read_dir_err=") != std::string::npos || missing.find("entries=[") != std::string::npos);
  check_gec_assets_at_startup();  // never fails, whatever it finds

  make_model_files(other_ / "env");
  ::setenv("GEC_MODEL_DIR", (other_ / "env").c_str(), 1);
  EXPECT_EQ(describe_gec_assets(), "startup: ONNX assets found at " + (other_ / "env").string());
}

}  // namespace
}  // namespace papyrel::grammar

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/register_all.h"
#include "kernel/command_registry.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::host {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The commands the user interface may call, each with its mode: the list is the protocol, kept
// here line for line (tests/host/command_list.txt), so a command that a part drops, renames or
// moves to the other mode shows here. It prints without starting up: no app-data folder is made.
TEST(CommandList, PrintsEveryCommandWithItsModeInNameOrder) {
  const std::string golden = read_text(fs::path(PAPYREL_SOURCE_DIR) / "tests" / "host" / "command_list.txt");
  ASSERT_FALSE(golden.empty());
  testing::TempDir dir;
  const fs::path app_data = dir / "never-made";
  auto run = testing::run_papyrel({"--app-data", app_data.string(), "--list-commands"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, golden);
  EXPECT_FALSE(fs::exists(app_data));
}

// A name that two definitions share is refused before the program serves a call.
TEST(CommandTableDeathTest, ANameDefinedTwiceStopsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kernel::CommandRegistry table;
  register_all_commands(table);
  table.sync(
      "greet", [](const std::string& name) { return name; }, kernel::arg<std::string>("name"));
  EXPECT_EXIT(require_sound_command_table(table, STDERR_FILENO), ::testing::ExitedWithCode(101),
              "Failed to build the command table: command `greet` is defined twice");
}

}  // namespace
}  // namespace papyrel::host

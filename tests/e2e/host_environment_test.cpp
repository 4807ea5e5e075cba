// The host the tests start reads no .env file and sees none of the developer's keys: a key kept
// beside a checkout must never make a test call a real service.
#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "support/test_environment.h"

namespace papyrel::testing {
namespace {

TEST(HostEnvironment, TestProgramsCarryNoKeysAndStartTheHostWithoutEnvFiles) {
  const std::pair<const char*, bool> names[] = {
      {"OPENALEX_API_KEY", true}, {"NCBI_API_KEY", true},     {"NCBI_EMAIL", true},        {"HF_TOKEN", true},
      {"OPENAI_API_KEY", true},   {"SERVICE_SECRET", true},   {"DB_PASSWORD", true},       {"PAPYREL_LLM_BASE", false},
      {"HOME", false},            {"KEYBOARD_LAYOUT", false}, {"PAPYREL_SKIP_ENV_FILES", false},
  };
  for (auto [name, key] : names) EXPECT_EQ(is_key_variable(name), key) << name;
  // Scrubbed before main.
  EXPECT_EQ(std::getenv("OPENALEX_API_KEY"), nullptr);
  ASSERT_NE(std::getenv("PAPYREL_SKIP_ENV_FILES"), nullptr);
  EXPECT_STREQ(std::getenv("PAPYREL_SKIP_ENV_FILES"), "1");

  TempDir dir;
  write_text(dir / "work" / ".env", "OPENALEX_API_KEY=from-dot-env\nNCBI_API_KEY=from-dot-env\n");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool openalex, ncbi;
  };
  const Case cases[] = {
      {"as every test starts it", {}, false, false},
      // The same host with the switch off reads the file: the case above is not passing by luck.
      {"with .env reading on", {{"PAPYREL_SKIP_ENV_FILES", "0"}}, true, true},
      {"a key given by the test itself", {{"NCBI_API_KEY", "given"}}, false, true},
  };
  // A key the developer exported in the shell that runs the tests.
  ScopedEnv exported("OPENALEX_API_KEY", "exported-by-the-developer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServeOptions options{dir / (std::string("app-") + c.what)};
    options.working_dir = dir / "work";
    options.env = c.env;
    ServeSession s(options);
    auto openalex = s.call("get_openalex_debug_status");
    auto pubmed = s.call("get_pubmed_debug_status");
    ASSERT_TRUE(openalex.ok && pubmed.ok);
    EXPECT_EQ(openalex.value["apiKeyConfigured"], c.openalex);
    EXPECT_EQ(pubmed.value["apiKeyConfigured"], c.ncbi);
  }
}

}  // namespace
}  // namespace papyrel::testing

// The search for the templates root among resource folders, the environment and the working folder.
#include <gtest/gtest.h>

#include "cold_start/templates_root.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::cold_start {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(TemplatesRoot, FirstExistingCandidateWinsInSearchOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> folders;  // below the temp folder; "file:" makes a file instead
    bool env;                          // PAPYREL_TEMPLATES_ROOT names temp/env-root (created)
    std::string expected;              // below the temp folder
  };
  // The resource folder is temp/a/b/res, the working folder temp/w/x.
  const std::vector<Case> cases = {
      {"resource folder", {"a/b/res/templates", "a/b/res/resources/templates", "a/b/templates"}, true,
       "a/b/res/templates"},
      {"resource folder's resources", {"a/b/res/resources/templates", "a/b/templates"}, false,
       "a/b/res/resources/templates"},
      {"parent", {"a/b/templates", "a/b/resources/templates", "a/templates"}, false, "a/b/templates"},
      {"parent's resources", {"a/b/resources/templates", "a/templates"}, false, "a/b/resources/templates"},
      {"grandparent", {"a/templates", "a/resources/templates", "w/x/templates"}, true, "a/templates"},
      {"grandparent's resources", {"a/resources/templates", "w/x/templates"}, false, "a/resources/templates"},
      {"a file counts as well as a folder", {"file:a/b/res/templates"}, false, "a/b/res/templates"},
      {"the variable is a fallback after every resource candidate", {"w/x/templates"}, true, "env-root"},
      {"working folder", {"w/x/templates", "w/x/papyrel-shell/templates", "w/templates"}, false, "w/x/templates"},
      {"working folder's shell project", {"w/x/papyrel-shell/templates", "w/templates"}, false,
       "w/x/papyrel-shell/templates"},
      {"working folder's parent", {"w/templates", "w/papyrel-shell/templates"}, false, "w/templates"},
      {"working folder's parent's shell project", {"w/papyrel-shell/templates"}, false, "w/papyrel-shell/templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    for (const auto& f : c.folders) {
      if (f.rfind("file:", 0) == 0) {
        testing::write_text(tmp / f.substr(5), "not a folder");
      } else {
        fs::create_directories(tmp / f);
      }
    }
    fs::create_directories(tmp / "a/b/res");
    fs::create_directories(tmp / "w/x");
    fs::create_directories(tmp / "env-root");
    TemplatesSearch search{tmp / "a/b/res", std::nullopt, tmp / "w/x"};
    if (c.env) search.env_root = (tmp / "env-root").string();
    auto found = find_templates_root(search);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, tmp / c.expected);
  }
}

TEST(TemplatesRoot, NothingFoundNamesEveryCandidateTried) {
  TempDir tmp;
  utils::reset_app_data_dir_for_tests();
  utils::set_app_data_dir(tmp / "app");
  const fs::path r = tmp / "a/b/res", w = tmp / "w";
  fs::create_directories(r);
  fs::create_directories(w);
  const std::vector<std::string> tried = {
      "resource_dir/templates: " + (r / "templates").string(),
      "resource_dir/resources/templates: " + (r / "resources/templates").string(),
      "resource_dir.parent/templates: " + (tmp / "a/b/templates").string(),
      "resource_dir.parent/resources/templates: " + (tmp / "a/b/resources/templates").string(),
      "resource_dir.parent.parent/templates: " + (tmp / "a/templates").string(),
      "resource_dir.parent.parent/resources/templates: " + (tmp / "a/resources/templates").string(),
      "resolve(Resource)/templates: " + (r / "templates").string(),
      "resolve(Resource)/resources/templates: " + (r / "resources/templates").string(),
      "PAPYREL_TEMPLATES_ROOT: " + (tmp / "no \"such\" root").string(),
      "current_dir/templates: " + (w / "templates").string(),
      "current_dir/papyrel-shell/templates: " + (w / "papyrel-shell/templates").string(),
      "current_dir.parent/templates: " + (tmp / "templates").string(),
      "current_dir.parent/papyrel-shell/templates: " + (tmp / "papyrel-shell/templates").string(),
  };
  std::string joined, listed;
  for (const auto& t : tried) {
    joined += (joined.empty() ? "" : "; ") + t;
    listed += (listed.empty() ? "" : ", ") + debug_quoted(t);
  }
  auto found = find_templates_root({r, (tmp / "no \"such\" root").string(), w});
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "templates not found. Tried: " + joined);
  // The app log gets the list in its quoted form, a quotation mark escaped.
  const std::string log = testing::read_text(tmp / "app/logs/app.log");
  EXPECT_NE(log.find("[cold_start] get_templates_root_path failed. Tried: [" + listed + "]"), std::string::npos) << log;
  EXPECT_NE(listed.find("no \\\"such\\\" root"), std::string::npos);
  utils::reset_app_data_dir_for_tests();
}

TEST(TemplatesRoot, ResourceFolderNearTheFileSystemRoot) {
  struct Case {
    fs::path resource_dir;
    std::vector<std::string> tried;
  };
  const std::vector<Case> cases = {
      {"/",
       {"resource_dir/templates: /templates", "resource_dir/resources/templates: /resources/templates",
        "resource_dir.parent/templates: <unavailable>", "resource_dir.parent/resources/templates: <unavailable>",
        "resource_dir.parent.parent/templates: <unavailable>",
        "resource_dir.parent.parent/resources/templates: <unavailable>", "resolve(Resource)/templates: /templates",
        "resolve(Resource)/resources/templates: /resources/templates"}},
      {"/papyrel-no-such-res",
       {"resource_dir/templates: /papyrel-no-such-res/templates",
        "resource_dir/resources/templates: /papyrel-no-such-res/resources/templates",
        "resource_dir.parent/templates: /templates", "resource_dir.parent/resources/templates: /resources/templates",
        "resource_dir.parent.parent/templates: <unavailable>",
        "resource_dir.parent.parent/resources/templates: <unavailable>",
        "resolve(Resource)/templates: /papyrel-no-such-res/templates",
        "resolve(Resource)/resources/templates: /papyrel-no-such-res/resources/templates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource_dir);
    if (fs::exists("/templates") || fs::exists("/resources/templates")) GTEST_SKIP() << "this machine has /templates";
    auto found = find_templates_root({c.resource_dir, std::nullopt, std::nullopt});
    ASSERT_FALSE(found);
    std::string joined;
    for (const auto& t : c.tried) joined += (joined.empty() ? "" : "; ") + t;
    EXPECT_EQ(found.error(), "templates not found. Tried: " + joined);
  }
  // Without any resource folder the resource candidates are left out, "<unavailable>" included.
  EXPECT_EQ(find_templates_root({std::nullopt, std::nullopt, std::nullopt}).error(), "templates not found. Tried: ");
  // A working folder at the root has no parent: its two parent candidates are simply absent.
  EXPECT_EQ(find_templates_root({std::nullopt, std::nullopt, fs::path("/")}).error(),
            "templates not found. Tried: current_dir/templates: /templates; current_dir/papyrel-shell/templates: "
            "/papyrel-shell/templates");
}

TEST(TemplatesRoot, EnvironmentValueIsUsedUnchangedWhenItIsUnicode) {
  {
    testing::ScopedEnv env("PAPYREL_TEMPLATES_ROOT", " /x/with space ");
    EXPECT_EQ(current_templates_search().env_root, std::optional<std::string>(" /x/with space "));
  }
  {
    testing::ScopedEnv env("PAPYREL_TEMPLATES_ROOT", "/x/\xFF");
    EXPECT_FALSE(current_templates_search().env_root);
  }
  testing::ScopedEnv env("PAPYREL_TEMPLATES_ROOT", std::nullopt);
  EXPECT_FALSE(current_templates_search().env_root);
}

}  // namespace
}  // namespace papyrel::cold_start

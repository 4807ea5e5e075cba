#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/file_access.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

// `expected` is the resulting path, or "ERR:" followed by the refusal.
void expect_checked(const Result<fs::path>& r, const std::string& input, const std::string& expected) {
  if (expected.rfind("ERR:", 0) == 0) {
    ASSERT_FALSE(r) << input << " -> " << r->string();
    EXPECT_EQ(r.error(), expected.substr(4)) << input;
  } else {
    ASSERT_TRUE(r) << input << ": " << r.error();
    EXPECT_EQ(r->string(), expected) << input;
  }
}

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "app" / "libraries" / "lib1");
    fs::create_directories(base_ / "papers");
    fs::create_directories(base_ / "app-other");
    fs::create_directories(base_ / "out");
    fs::create_directories(base_ / "home" / ".ssh");
    fs::create_directories(base_ / "home" / "dev");
    testing::write_text(base_ / "app" / "config.json", "{}");
    testing::write_text(base_ / "app" / "libraries" / "lib1" / "info.json", "{}");
    testing::write_text(base_ / "papers" / "a.pdf", "%PDF");
    testing::write_text(base_ / "app-other" / "x.txt", "x");
    testing::write_text(base_ / "home" / ".ssh" / "id_rsa", "secret");
    testing::write_text(base_ / "home" / ".ssh" / "key.png", "png");
    fs::create_symlink(base_ / "home" / ".ssh" / "id_rsa", base_ / "app" / "escape.txt");
    fs::create_symlink(base_ / "home" / ".ssh", base_ / "out" / "keys");
    fs::create_symlink(base_ / "home" / ".ssh" / "authorized_keys", base_ / "out" / "dangling.docx");
    fs::create_symlink(base_ / "home" / ".ssh" / "key.png", base_ / "out" / "innocent.png");
  }

  std::string p(const std::string& relative) const { return (base_ / relative).string(); }

  std::vector<fs::path> roots() const {
    std::vector<fs::path> list;
    add_allowed_root(list, base_ / "app");
    for (const fs::path& r : {base_ / "papers", base_ / "gone-root", base_ / "app" / "libraries" / "lib1"})
      add_allowed_root(list, r);
    return list;
  }

  testing::TempDir dir_;
  fs::path base_;
};

TEST_F(FileAccess, ExportChecks) {
  struct Case {
    std::string path;
    std::string result;  // expected path, or "ERR:" + message
  };
  const Case cases[] = {
      {"", "ERR:Export path is empty"},
      {"  \n ", "ERR:Export path is empty"},
      {"out/x.tex", "ERR:Export path must be absolute"},
      {p("out/../out/x.tex"), "ERR:Path traversal is not allowed"},
      {p("out\\..\\x.tex"), "ERR:Path traversal is not allowed"},
      {"  " + p("out/new.tex") + "\n", p("out/new.tex")},
      {p("out/.../x.tex"), "ERR:Failed to resolve path " + p("out/...") + ": No such file or directory"},
      {p("out/..a"), p("out/..a")},
      {p("out/./new.tex/"), p("out/new.tex")},
      {p("papers/a.pdf"), p("papers/a.pdf")},
      {p("missing/x.tex"), "ERR:Failed to resolve path " + p("missing") + ": No such file or directory"},
      {"/", "/"},
      {p("out/my-config.json.bak"), "ERR:Export to this location is not allowed: " + p("out/my-config.json.bak")},
      {p("home/.ssh/new"), "ERR:Export to this location is not allowed: " + p("home/.ssh/new")},
      {p("out/keys/new"), "ERR:Export to this location is not allowed: " + p("home/.ssh/new")},
      {p("out/dangling.docx"), "ERR:Export to this location is not allowed: " + p("home/.ssh/authorized_keys")},
      {p("home/dev/paper.docx"), p("home/dev/paper.docx")},
      {"/etc/new.conf", "ERR:Export to this location is not allowed: /etc/new.conf"},
      {"/proc/self/x", "ERR:Export to this location is not allowed: " + fs::canonical("/proc/self").string() + "/x"},
      {"/usr/local/bin/x", "ERR:Export to this location is not allowed: /usr/local/bin/x"},
  };
  for (const Case& c : cases) expect_checked(check_export_path(c.path), c.path, c.result);
}

TEST_F(FileAccess, ReadChecks) {
  const fs::path cwd = fs::current_path();
  fs::current_path(base_ / "app");
  struct Case {
    std::string path;
    std::string result;
  };
  const Case cases[] = {
      {"", "ERR:Path is empty"},
      {p("app/libraries/../config.json"), "ERR:Path traversal is not allowed"},
      {p("app/config.json"), p("app/config.json")},
      {" " + p("papers/a.pdf") + " ", p("papers/a.pdf")},
      {p("app/libraries/lib1/info.json"), p("app/libraries/lib1/info.json")},
      {"config.json", p("app/config.json")},
      {p("app-other/x.txt"), "ERR:Read access denied for path outside app or library data: " + p("app-other/x.txt")},
      {p("app/escape.txt"), "ERR:Read access denied for path outside app or library data: " + p("home/.ssh/id_rsa")},
      {p("app/none.txt"), "ERR:Failed to resolve path " + p("app/none.txt") + ": No such file or directory"},
  };
  for (const Case& c : cases) expect_checked(check_read_access(c.path, [&] { return roots(); }), c.path, c.result);
  fs::current_path(cwd);

  bool asked = false;
  auto refused = check_read_access("../x", [&] {
    asked = true;
    return roots();
  });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(asked) << "a refused path opens no library store";
}

TEST_F(FileAccess, PickedImageChecks) {
  testing::write_text(base_ / "out" / "photo.JPEG", "x");
  testing::write_text(base_ / "out" / "scan.tiff", "x");
  testing::write_text(base_ / "out" / "noext", "x");
  testing::write_text(base_ / "out" / ".png", "x");
  testing::write_text(base_ / "out" / "app-config.json.png", "x");
  testing::write_text(base_ / "out" / "exact.png", std::string(kMaxPickedImageBytes, 'x'));
  testing::write_text(base_ / "out" / "over.png", std::string(kMaxPickedImageBytes + 1, 'x'));
  fs::create_directories(base_ / "out" / "folder.png");
  struct Case {
    std::string path;
    std::string result;
  };
  const Case cases[] = {
      {"", "ERR:Path is empty"},
      {"out/photo.JPEG", "ERR:Image path must be absolute"},
      {p("out/../out/photo.JPEG"), "ERR:Path traversal is not allowed"},
      {p("out/photo.JPEG"), p("out/photo.JPEG")},
      {p("out/scan.tiff"), "ERR:Unsupported image type: .tiff"},
      {p("out/noext"), "ERR:Unsupported image type: ."},
      {p("out/.png"), "ERR:Unsupported image type: ."},
      {p("out/folder.png"), "ERR:Path is not a file: " + p("out/folder.png")},
      {p("out/app-config.json.png"), "ERR:Read access denied for this path: " + p("out/app-config.json.png")},
      {p("out/innocent.png"), "ERR:Read access denied for this path: " + p("home/.ssh/key.png")},
      {p("out/exact.png"), p("out/exact.png")},
      {p("out/over.png"), "ERR:Image file is too large (max 25 MB)"},
      {p("out/none.png"), "ERR:Failed to resolve path " + p("out/none.png") + ": No such file or directory"},
  };
  for (const Case& c : cases) expect_checked(check_user_picked_image(c.path), c.path, c.result);
}

TEST(FileAccessRules, SensitivePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/u/.ssh/id_rsa", true},
      {"C:\\Users\\u\\.ssh\\id", true},
      {"/home/u/.gnupg/x", true},
      {"/etc/passwd", true},
      {"/home/u/etc/notes.tex", true},
      {"C:\\WINDOWS\\System32\\x.dll", true},
      {"/System/Library/x", true},
      {"/Users/u/Library/Keychains/k", true},
      {"/home/u/myconfig.json.bak", true},
      {"/home/u/.config/autostart/x.desktop", true},
      {"/home/u/.local/share/applications/x.desktop", true},
      {"/home/u/.bashrc", true},
      {"/home/u/.profile", true},
      {"/home/u/.bash_profile", true},
      {"/home/u/.zshrc", true},
      {"/proc/self/mem", true},
      {"/sys/kernel/x", true},
      {"/dev/sda", true},
      {"/boot/grub/x", true},
      {"/usr/bin/x", true},
      {"/bin/sh", true},
      {"/sbin/init", true},
      {"/lib64/x.so", true},
      {"/lib/x.so", true},
      {"/home/u/dev/paper.docx", false},
      {"/home/u/bin/paper.docx", false},
      {"/home/u/lib/paper.docx", false},
      {"/home/u/Library/paper.docx", false},
      {"/home/u/papers/out.tex", false},
      {"/tmp/.sshx/out.tex", true},
      {"/home/u/windows/system32x", false},
  };
  for (auto [path, sensitive] : cases) EXPECT_EQ(is_sensitive_path(path), sensitive) << path;
}

TEST(FileAccessRules, WithinAndAllowedRoots) {
  const std::tuple<const char*, const char*, bool> within[] = {
      {"/a/b/c", "/a/b", true},     {"/a/b", "/a/b", true},     {"/a/b/", "/a//b", true},
      {"/a/./b/c", "/a/b/", true},  {"/a/bc", "/a/b", false},   {"/a/B", "/a/b", false},
      {"/a", "/a/b", false},        {"/a/../b", "/b", false},
  };
  for (auto [path, root, expected] : within) EXPECT_EQ(path_is_within(path, root), expected) << path << " in " << root;

  std::vector<fs::path> roots;
  add_allowed_root(roots, "/data/app");
  add_allowed_root(roots, "/data/app/libraries/x");  // inside: unchanged
  add_allowed_root(roots, "/papers/one");
  add_allowed_root(roots, "/papers/two");
  add_allowed_root(roots, "/papers");  // replaces both, keeps the order of the rest
  add_allowed_root(roots, "/data/app");
  EXPECT_EQ(roots, (std::vector<fs::path>{"/data/app", "/papers"}));
}

}  // namespace
}  // namespace papyrel::utils

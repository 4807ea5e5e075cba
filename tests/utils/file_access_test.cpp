/*
 * Fixes which paths are accepted for exports, reads, picked images and library folders, and how an
 * export is written to disk. The FileAccess fixture builds a small tree with allowed folders,
 * look-alike neighbours and symlinks into a sensitive folder, and its tests run the checks against
 * it. The FileAccessRules tests cover the path rules themselves, folders that depend on
 * environment variables, and the file writer. Tables pair a path with its expected outcome, and
 * refusal messages are compared word for word, so rewording one in the code means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/file_access.h"

namespace papyrel::utils {
namespace {

namespace fs = std::filesystem;

// `expected` is the resulting path, or "ERR:" followed by the refusal.
void expect_checked(const Result<fs::path>& r, const std::string& input, const std::string& expected) {
  // rfind with position 0 matches the marker only at the very start, and substr(4) drops its four
  // characters before the messages are compared.
  if (expected.rfind("ERR:", 0) == 0) {
    // A failed ASSERT returns from this helper alone, so the remaining cases in the caller's loop
    // still run.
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
    // The checks return resolved paths, and the system's temporary folder may itself be reached
    // through a link. Expected paths are therefore built from the resolved base.
    base_ = fs::canonical(dir_.path());
    fs::create_directories(base_ / "app" / "libraries" / "lib1");
    fs::create_directories(base_ / "papers");
    // Shares its leading text with "app", so a plain string prefix test would take it for part of
    // that root.
    fs::create_directories(base_ / "app-other");
    fs::create_directories(base_ / "out");
    fs::create_directories(base_ / "home" / ".ssh");
    fs::create_directories(base_ / "home" / "dev");
    // A sensitive folder inside an allowed root: ReadChecks uses it to show that lying below a
    // root is not enough.
    fs::create_directories(base_ / "papers" / ".ssh");
    testing::write_text(base_ / "papers" / ".ssh" / "id_ed25519", "secret");
    testing::write_text(base_ / "papers" / ".bashrc", "export TOKEN=x");
    testing::write_text(base_ / "app" / "config.json", "{}");
    testing::write_text(base_ / "app" / "libraries" / "lib1" / "info.json", "{}");
    testing::write_text(base_ / "papers" / "a.pdf", "%PDF");
    testing::write_text(base_ / "app-other" / "x.txt", "x");
    testing::write_text(base_ / "home" / ".ssh" / "id_rsa", "secret");
    testing::write_text(base_ / "home" / ".ssh" / "key.png", "png");
    // The four links cover different routes to the same folder: a file link out of an allowed
    // root, a linked folder, a link whose target authorized_keys is not created, and an image
    // whose own name looks harmless.
    fs::create_symlink(base_ / "home" / ".ssh" / "id_rsa", base_ / "app" / "escape.txt");
    fs::create_symlink(base_ / "home" / ".ssh", base_ / "out" / "keys");
    fs::create_symlink(base_ / "home" / ".ssh" / "authorized_keys", base_ / "out" / "dangling.docx");
    fs::create_symlink(base_ / "home" / ".ssh" / "key.png", base_ / "out" / "innocent.png");
  }

  // The argument must not start with a slash, because path's operator/ would then discard base_.
  std::string p(const std::string& relative) const { return (base_ / relative).string(); }

  // The library folder lies below "app" and so adds nothing to the list, while "gone-root" is not
  // created on disk, so a missing root must not upset the check of the others.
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
  // An export target need not exist, but its parent folder must: "out/new.tex" passes and
  // "missing/x.tex" fails on "missing". Only a component that is exactly ".." is traversal, so
  // "..a" is an ordinary name and "..." merely a folder that is not there. Links are followed
  // before the location is judged, so "out/keys/new" is refused under its real name in home/.ssh.
  // /proc/self is a link that depends on the process, which is why its expected text is worked out
  // at run time.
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
  // The relative case "config.json" is resolved against the current folder. The old one is put
  // back after the loop, so that later tests don't run inside a tree that has been deleted.
  const fs::path cwd = fs::current_path();
  fs::current_path(base_ / "app");
  struct Case {
    std::string path;
    std::string result;
  };
  // app/escape.txt lies in a root by its text but resolves to home/.ssh/id_rsa. That target is
  // both outside the roots and sensitive, and the expected message is the one for being outside,
  // so the roots are judged before the sensitive places.
  const Case cases[] = {
      {"", "ERR:Path is empty"},
      {p("app/libraries/../config.json"), "ERR:Path traversal is not allowed"},
      {p("app/config.json"), p("app/config.json")},
      {" " + p("papers/a.pdf") + " ", p("papers/a.pdf")},
      {p("app/libraries/lib1/info.json"), p("app/libraries/lib1/info.json")},
      {"config.json", p("app/config.json")},
      {p("app-other/x.txt"), "ERR:Read access denied for path outside app or library data: " + p("app-other/x.txt")},
      {p("app/escape.txt"), "ERR:Read access denied for path outside app or library data: " + p("home/.ssh/id_rsa")},
      // Sensitive places are refused inside an allowed folder too.
      {p("papers/.ssh/id_ed25519"), "ERR:Read access denied for this path: " + p("papers/.ssh/id_ed25519")},
      {p("papers/.bashrc"), "ERR:Read access denied for this path: " + p("papers/.bashrc")},
      {p("app/none.txt"), "ERR:Failed to resolve path " + p("app/none.txt") + ": No such file or directory"},
  };
  // The roots are handed over as a function, so the check can decide whether to ask for them at
  // all.
  for (const Case& c : cases) expect_checked(check_read_access(c.path, [&] { return roots(); }), c.path, c.result);
  fs::current_path(cwd);

  // The flag records whether the callback ran. "../x" must be refused on its text alone, before
  // the list of roots is needed.
  bool asked = false;
  auto refused = check_read_access("../x", [&] {
    asked = true;
    return roots();
  });
  EXPECT_FALSE(refused);
  EXPECT_FALSE(asked) << "a refused path opens no library store";
}

// Picked images may come from outside the allowed roots, so the type, size and sensitive-place
// rules have to do the work here.
TEST_F(FileAccess, PickedImageChecks) {
  testing::write_text(base_ / "out" / "photo.JPEG", "x");
  testing::write_text(base_ / "out" / "scan.tiff", "x");
  testing::write_text(base_ / "out" / "noext", "x");
  // For std::filesystem a name that merely starts with a dot has no extension, so ".png" is
  // refused just like "noext".
  testing::write_text(base_ / "out" / ".png", "x");
  // The image extension does not help: the name contains "config.json", which makes the path
  // sensitive.
  testing::write_text(base_ / "out" / "app-config.json.png", "x");
  // The size limit is inclusive: a file of exactly kMaxPickedImageBytes passes and one byte more
  // is refused.
  testing::write_text(base_ / "out" / "exact.png", std::string(kMaxPickedImageBytes, 'x'));
  testing::write_text(base_ / "out" / "over.png", std::string(kMaxPickedImageBytes + 1, 'x'));
  // A folder with an image extension gets past the type check and must be stopped by the test for
  // a regular file.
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
  // The pairs show how far each rule reaches. "etc" counts at any depth, but "dev", "bin" and
  // "lib" only at the top, so /home/u/dev/paper.docx is allowed. Backslashes and letter case make
  // no difference, as the Windows paths show. ".ssh" matches as the start of a name, so ".sshx" is
  // caught too, whereas "system32x" is not taken for "system32".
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
      // Every shell and X session start-up file, in any folder, with what it sources.
      {"/home/u/.bash_login", true},
      {"/home/u/.bash_logout", true},
      {"/home/u/.zshenv", true},
      {"/home/u/.zprofile", true},
      {"/home/u/.zlogin", true},
      {"/home/u/.zlogout", true},
      {"/home/u/.cshrc", true},
      {"/home/u/.tcshrc", true},
      {"/home/u/.login", true},
      {"/home/u/.kshrc", true},
      {"/home/u/.inputrc", true},
      {"/home/u/.xprofile", true},
      {"/home/u/.xinitrc", true},
      {"/home/u/.xsession", true},
      {"/home/u/.xsessionrc", true},
      {"/home/u/.XSESSION-errors", true},
      {"/home/u/.bashrc.d/extra.sh", true},
      {"/home/u/.zshrc.local", true},
      {"/data/out/.profile", true},
      // Folders whose files run as code or hold keys.
      {"/home/u/.config/systemd/user/x.service", true},
      {"/home/u/.config/systemd", true},
      {"/home/u/.config/environment.d/50-x.conf", true},
      {"/home/u/.config/fish/config.fish", true},
      {"/home/u/.local/bin/ls", true},
      {"/home/u/.ssh", true},
      {"/home/u/.gnupg", true},
      {"/home/u/.config/autostart", true},
      // Names that only resemble them.
      {"/home/u/.config/systemd-notes.tex", false},
      {"/home/u/.local/binder/x.tex", false},
      {"/home/u/papers/bashrc.tex", false},
      {"/home/u/profile.docx", false},
      {"/home/u/.config/papyrel/out.tex", false},
  };
  for (auto [path, sensitive] : cases) EXPECT_EQ(is_sensitive_path(path), sensitive) << path;
}

TEST(FileAccessRules, ConfigFoldersBelowXdgConfigHome) {
  testing::TempDir dir;
  const fs::path config = fs::canonical(dir.path());
  // The temporary folder is not called ".config", so these cases pass only if the rules follow
  // XDG_CONFIG_HOME and not just the usual folder name. The files are not created; the path alone
  // decides.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  const std::pair<fs::path, bool> cases[] = {
      {config / "systemd" / "user" / "x.service", true},
      {config / "environment.d" / "x.conf", true},
      {config / "autostart" / "x.desktop", true},
      {config / "fish" / "conf.d" / "x.fish", true},
      {config / "papyrel" / "out.tex", false},
      {config / "systemd-notes.tex", false},
  };
  for (const auto& [path, sensitive] : cases) EXPECT_EQ(is_sensitive_path(path), sensitive) << path;
}

TEST(FileAccessRules, LibraryFolders) {
  testing::TempDir dir;
  const fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "papers");
  // HOME points to the temporary folder, so the test can expect the home folder itself to be
  // refused and "papers" below it to be allowed, whoever runs it.
  testing::ScopedEnv home_env("HOME", home.string());
  // Some refusals cover a whole tree, as with /usr and /usr/share/doc, but /var is refused while
  // /var/tmp/papers is allowed. On many Linux systems /bin and /lib are links into /usr, and the
  // message must still name the folder as it was passed.
  const std::pair<fs::path, bool> cases[] = {
      {"/", false},
      {home, false},
      {"/etc", false},
      {"/etc/ssl", false},
      {"/proc", false},
      {"/proc/self", false},
      {"/sys", false},
      {"/dev", false},
      {"/boot", false},
      {"/usr", false},
      {"/usr/share/doc", false},
      {"/bin", false},
      {"/sbin", false},
      {"/lib", false},
      {"/lib64", false},
      {"/var", false},
      {home / "papers", true},
      {"/var/tmp/papers", true},
      {"/srv/papers", true},
      {"/home", true},
  };
  for (const auto& [folder, allowed] : cases) {
    auto verdict = check_library_folder(folder);
    if (allowed) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a verdict that succeeded.
      EXPECT_TRUE(verdict.has_value()) << folder << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value()) << folder;
      EXPECT_EQ(verdict.error(), "Library folder not allowed: " + folder.string());
    }
  }
}

TEST(FileAccessRules, NulInAnyPathIsRefusedBeforeTheDisk) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  // System calls stop reading a path at the first NUL, so the longer names below would reach this
  // existing file. With it in place, a check that went to the disk first would find something.
  testing::write_text(base / "nul", "prefix file");
  // The length 5 counts the NUL and the four characters after it; without it the literal would end
  // at once and add nothing.
  const std::string cut = (base / "nul").string() + std::string("\0.tex", 5);
  const std::string junk = (base / "nul").string() + std::string("\0junk", 5);
  const std::string image = (base / "nul").string() + std::string("\0.png", 5);
  auto roots = [&] { return std::vector<fs::path>{base}; };
  // The last case starts with the NUL and is not absolute either, yet must report the NUL, so that
  // test comes before the one for absolute paths.
  for (const auto& r : {check_export_path(cut), check_read_access(junk, roots), check_user_picked_image(image),
                        check_export_path(std::string("\0", 1) + "/x.tex")}) {
    ASSERT_FALSE(r.has_value()) << r->string();
    EXPECT_EQ(r.error(), "Path contains a NUL character");
  }
  EXPECT_EQ(check_path_text("/a/b").has_value(), true);
}

TEST(FileAccessRules, ExportsAreWrittenWithoutExecuteBits) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path script = base / "run.sh";
  testing::write_text(script, "#!/bin/sh\n");
  // The file is executable before the export, so overwriting it has to clear the bits and not
  // merely keep the old mode.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  ASSERT_TRUE(write_export_file(script, "\\documentclass{article}"));
  const auto mode = fs::status(script).permissions();
  EXPECT_EQ(mode & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec), fs::perms::none);
  EXPECT_EQ(testing::read_text(script), "\\documentclass{article}");

  // A new file takes another route, since there is no earlier mode to clear and its permissions
  // come from how it is created.
  const fs::path fresh = base / "new.pdf";
  ASSERT_TRUE(write_export_file(fresh, "%PDF"));
  EXPECT_EQ(fs::status(fresh).permissions() &
                (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);

  // A link put in place after the check is not followed: the export replaces the link itself.
  testing::write_text(base / "target.txt", "kept");
  fs::create_symlink(base / "target.txt", base / "swapped.tex");
  EXPECT_TRUE(write_export_file(base / "swapped.tex", "x"));
  // Three things are checked together: the link's target keeps its text, the name is no longer a
  // link, and it holds the exported text.
  EXPECT_EQ(testing::read_text(base / "target.txt"), "kept");
  EXPECT_FALSE(fs::is_symlink(base / "swapped.tex"));
  EXPECT_EQ(testing::read_text(base / "swapped.tex"), "x");
}

TEST(FileAccessRules, WithinAndAllowedRoots) {
  // Paths are compared by component after repeated slashes and "." are ignored, so /a/bc is not
  // within /a/b. Letter case matters here, unlike in the sensitive-path rules. A path with ".."
  // counts as outside even where it would resolve inside, as /a/../b does for /b.
  const std::tuple<const char*, const char*, bool> within[] = {
      {"/a/b/c", "/a/b", true},     {"/a/b", "/a/b", true},     {"/a/b/", "/a//b", true},
      {"/a/./b/c", "/a/b/", true},  {"/a/bc", "/a/b", false},   {"/a/B", "/a/b", false},
      {"/a", "/a/b", false},        {"/a/../b", "/b", false},
  };
  for (auto [path, root, expected] : within) EXPECT_EQ(path_is_within(path, root), expected) << path << " in " << root;

  // The list grows to /data/app, /papers/one, /papers/two; adding /papers then leaves /data/app,
  // /papers, and repeating /data/app changes nothing. The final comparison also checks the order.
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

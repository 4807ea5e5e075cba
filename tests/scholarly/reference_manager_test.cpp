/*
 * Builds throwaway home folders on disk, runs the search for a reference manager's PDF folder over
 * them and compares status, folder and PDF count with what each layout should give. The tables of
 * cases go through run_cases, which makes a fresh Home per row, lets the row fill it and then
 * searches, either in this process or in a forked child without root rights. The last two tests
 * set HOME and XDG_CONFIG_HOME, because there the folders come from the user's environment instead
 * of from arguments.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scholarly/reference_manager.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace papyrel::scholarly {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Callers pass paths whose folders do not exist yet, so the tests rely on write_text to create the
// parents.
void pdf(const fs::path& p) { testing::write_text(p, "%PDF-1.4\n"); }
void file(const fs::path& p) { testing::write_text(p, "x"); }

// A home folder with Documents and Desktop, readable by every user (the permission cases run the
// search as an unprivileged user).
class Home {
 public:
  Home() {
    // The unprivileged child must be able to pass through the temporary folder; otherwise it could
    // be stopped here, before it reaches the folder whose mode a case has changed.
    fs::permissions(tmp_.path(), fs::perms::all);
    fs::create_directories(documents());
    fs::create_directories(desktop());
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path documents() const { return home() / "Documents"; }
  fs::path desktop() const { return home() / "Desktop"; }
  // A sibling of the home folder, so nothing in it can be reached from home except through a link.
  // The constructor does not create it.
  fs::path elsewhere() const { return tmp_.path() / "elsewhere"; }

 private:
  testing::TempDir tmp_;
};

// One line of status, path and count, such as "found /h/My Library.Data/PDF 3", with "null" for a
// missing path. It serves failure messages and is also the format in which the child process hands
// back its result, so search_unprivileged must be changed together with it.
std::string describe(const ReferenceManagerFolderResult& r) {
  return r.status + " " + r.folder_path.value_or("null") + " " + std::to_string(r.pdf_count);
}

// Runs the search as the user nobody when we are root, who reads every folder whatever its mode.
ReferenceManagerFolderResult search_unprivileged(const std::string& manager, const Home& h) {
  // Without root rights folder modes already bind this process, so no child is needed.
  if (::geteuid() != 0) return find_reference_manager_folder(manager, h.home(), h.documents(), h.desktop());
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  // The child has its own copy of memory, so its result can only come back as text through the
  // pipe.
  if (child == 0) {
    ::close(fds[0]);
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // code 2 makes the parent's check of the exit status fail. The child leaves through _exit so
    // that it does not run the test program's own exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string text = describe(find_reference_manager_folder(manager, h.home(), h.documents(), h.desktop()));
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closed its own copy before this loop. Reading before waitpid also keeps the child from
  // blocking on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a result.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged search did not run";
  ReferenceManagerFolderResult r;
  // The status ends at the first space and the count starts after the last one, so a path may
  // contain spaces itself: "found /h/My Library.Data/PDF 3" splits into "found", "/h/My
  // Library.Data/PDF" and 3.
  r.status = text.substr(0, text.find(' '));
  const std::string rest = text.substr(text.find(' ') + 1);
  const std::string path = rest.substr(0, rest.rfind(' '));
  if (path != "null") r.folder_path = path;
  r.pdf_count = static_cast<std::uint32_t>(std::stoul(rest.substr(rest.rfind(' ') + 1)));
  return r;
}

// One row of a table. The expected folder is a function of Home because the temporary path is
// known only once the row's Home exists. Rows that find nothing pass nullptr, which is fine as
// long as run_cases calls it for "found" alone.
struct Case {
  std::string name;
  std::string manager;
  std::function<void(const Home&)> build;
  std::string status;
  std::function<fs::path(const Home&)> folder;  // with "found"
  std::uint32_t count = 0;
  // Takes effect only when the search runs in this process; search_unprivileged passes the desktop
  // in every case.
  bool without_desktop = false;
};

void run_cases(const std::vector<Case>& cases, bool unprivileged = false) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row, removed at the end of the pass, so no row sees the files of
    // another.
    Home h;
    c.build(h);
    const auto r = unprivileged ? search_unprivileged(c.manager, h)
                                : find_reference_manager_folder(c.manager, h.home(), h.documents(),
                                                                c.without_desktop ? std::nullopt
                                                                                  : std::optional(h.desktop()));
    EXPECT_EQ(r.status, c.status) << describe(r);
    if (c.status == "found") {
      EXPECT_EQ(r.folder_path, c.folder(h).string());
      EXPECT_EQ(r.pdf_count, c.count);
    } else {
      // Any other status must come with no folder and a count of zero, even if the row did create
      // PDFs somewhere.
      EXPECT_EQ(r.folder_path, std::nullopt);
      EXPECT_EQ(r.pdf_count, 0u);
    }
  }
}

// Adds exactly two PDFs that count, a.pdf and b.PDF. The backup and the cache file are there to be
// left out, so rows using this helper expect 2.
void zotero_library(const fs::path& data_folder) {
  file(data_folder / "zotero.sqlite");
  pdf(data_folder / "storage" / "ABCD1234" / "a.pdf");
  pdf(data_folder / "storage" / "EFGH5678" / "b.PDF");  // the extension in any case
  file(data_folder / "storage" / "EFGH5678" / "c.pdf.bak");
  file(data_folder / "storage" / "EFGH5678" / ".zotero-ft-cache");
}

// The library file name.enl sits beside name.Data, whose PDF folder is what the search reports.
// Each paper gets a numbered folder of its own, since they all share one file name.
void endnote_library(const fs::path& folder, const std::string& name, int pdfs) {
  file(folder / (name + ".enl"));
  for (int i = 0; i < pdfs; ++i) pdf(folder / (name + ".Data") / "PDF" / std::to_string(i) / "paper.pdf");
}

// The folder reported is the storage folder, not the data folder around it.
TEST(ReferenceManagerFolders, ZoteroLayouts) {
  run_cases({
      {"the usual data folder", "zotero", [](const Home& h) { zotero_library(h.home() / "Zotero"); }, "found",
       [](const Home& h) { return h.home() / "Zotero" / "storage"; }, 2},
      {"the storage folder counts even without the database beside it", "zotero",
       [](const Home& h) { pdf(h.documents() / "Zotero" / "storage" / "X" / "a.pdf"); }, "found",
       [](const Home& h) { return h.documents() / "Zotero" / "storage"; }, 1},
      {"a data folder deeper inside the Zotero folder is found by the walk", "zotero",
       [](const Home& h) { zotero_library(h.documents() / "Zotero" / "profiles" / "main"); }, "found",
       [](const Home& h) { return h.documents() / "Zotero" / "profiles" / "main" / "storage"; }, 2},
      {"a folder named Storage is not Zotero's", "zotero",
       [](const Home& h) {
         // The database makes lib look like a data folder, so the capital S is all that keeps this
         // row from being found.
         file(h.home() / "Zotero" / "lib" / "zotero.sqlite");
         pdf(h.home() / "Zotero" / "lib" / "Storage" / "a.pdf");
       },
       "not_found", nullptr},
      {"a data folder outside the two Zotero folders is out of reach", "zotero",
       [](const Home& h) { zotero_library(h.documents() / "Research" / "Zotero"); }, "not_found", nullptr},
      {"a storage folder without PDFs", "zotero",
       [](const Home& h) { file(h.home() / "Zotero" / "storage" / "X" / "notes.txt"); }, "no_local_pdfs", nullptr},
      {"nothing there at all", "zotero", [](const Home&) {}, "not_found", nullptr},
      {"links are never followed: a loop, a linked folder and a linked PDF", "zotero",
       [](const Home& h) {
         zotero_library(h.home() / "Zotero");
         // Five extra PDFs make a followed link visible in the count: the library alone gives 2,
         // following the linked folder would give 7 and following the linked PDF would give 3.
         for (int i = 0; i < 5; ++i) pdf(h.elsewhere() / ("p" + std::to_string(i) + ".pdf"));
         fs::create_directory_symlink(h.home() / "Zotero", h.home() / "Zotero" / "storage" / "loop");
         fs::create_directory_symlink(h.elsewhere(), h.home() / "Zotero" / "storage" / "linked");
         fs::create_symlink(h.elsewhere() / "p0.pdf", h.home() / "Zotero" / "storage" / "ABCD1234" / "l.pdf");
         // This link lies outside storage, so it tests the walk that looks for data folders, while
         // the links above test the counting.
         fs::create_directory_symlink(h.home(), h.home() / "Zotero" / "home-loop");
       },
       "found", [](const Home& h) { return h.home() / "Zotero" / "storage"; }, 2},
  });
}

// Depth is counted from the Documents folder: a/b/c/d is still opened, its subfolder e is not. In
// the first row two ways lead to the same folder, and the expected count is 3, not 6.
TEST(ReferenceManagerFolders, EndNoteLayouts) {
  run_cases({
      {"found through the library file and by its PDF folder, counted once", "endnote",
       [](const Home& h) { endnote_library(h.documents() / "Papers", "My Library", 3); }, "found",
       [](const Home& h) { return h.documents() / "Papers" / "My Library.Data" / "PDF"; }, 3},
      {"a library file without its data folder", "endnote",
       [](const Home& h) { file(h.documents() / "Papers" / "Lost.enl"); }, "not_found", nullptr},
      {"a library on the desktop", "endnote", [](const Home& h) { endnote_library(h.desktop(), "Lib", 1); },
       "found", [](const Home& h) { return h.desktop() / "Lib.Data" / "PDF"; }, 1},
      {"the desktop is searched only when there is one", "endnote",
       [](const Home& h) { endnote_library(h.desktop(), "Lib", 1); }, "not_found", nullptr, 0, true},
      {"the larger of two libraries wins", "endnote",
       [](const Home& h) {
         endnote_library(h.home() / "EndNote", "Small", 1);
         endnote_library(h.documents() / "Big", "Big", 2);
       },
       "found", [](const Home& h) { return h.documents() / "Big" / "Big.Data" / "PDF"; }, 2},
      {"of two equal libraries the first in order wins", "endnote",
       [](const Home& h) {
         // Two PDFs each, so only the order of the places decides, and Documents comes before the
         // desktop.
         endnote_library(h.documents() / "EndNote", "First", 2);
         endnote_library(h.desktop(), "Second", 2);
       },
       "found", [](const Home& h) { return h.documents() / "EndNote" / "First.Data" / "PDF"; }, 2},
      {"a library four folders down is found", "endnote",
       [](const Home& h) { endnote_library(h.documents() / "a" / "b" / "c" / "d", "Deep", 1); }, "found",
       [](const Home& h) { return h.documents() / "a" / "b" / "c" / "d" / "Deep.Data" / "PDF"; }, 1},
      {"a folder five down is not opened", "endnote",
       [](const Home& h) { endnote_library(h.documents() / "a" / "b" / "c" / "d" / "e", "Deeper", 1); },
       "not_found", nullptr},
      {"build and cache folders are passed over, in any letter case", "endnote",
       [](const Home& h) {
         // Each of the three holds a complete library with one PDF, so failing to pass over a
         // single one would turn the result into "found".
         endnote_library(h.documents() / "Node_Modules", "A", 1);
         endnote_library(h.documents() / ".git", "B", 1);
         endnote_library(h.documents() / "Library", "C", 1);
       },
       "not_found", nullptr},
      {"a loop back to the Documents folder ends", "endnote",
       [](const Home& h) {
         // If the link were followed, the library in x would turn up again below "again"; the
         // expected path is the direct one.
         fs::create_directory_symlink(h.documents(), h.documents() / "again");
         endnote_library(h.documents() / "x", "Lib", 1);
       },
       "found", [](const Home& h) { return h.documents() / "x" / "Lib.Data" / "PDF"; }, 1},
  });
}

// Two kinds of folder qualify: one named with the ending .attachments, and FullText if NoteExpress
// appears in the path above it, in any letter case and with other text around it.
TEST(ReferenceManagerFolders, NoteExpressLayouts) {
  run_cases({
      {"an attachments folder anywhere within reach", "noteexpress",
       [](const Home& h) { pdf(h.documents() / "Work" / "Thesis.attachments" / "1" / "a.pdf"); }, "found",
       [](const Home& h) { return h.documents() / "Work" / "Thesis.attachments"; }, 1},
      {"a FullText folder counts only below a NoteExpress path", "noteexpress",
       [](const Home& h) { pdf(h.documents() / "Other" / "FullText" / "a.pdf"); }, "not_found", nullptr},
      {"a FullText folder below an old NoteExpress copy", "noteexpress",
       [](const Home& h) { pdf(h.documents() / "noteexpress-2019" / "FullText" / "a.pdf"); }, "found",
       [](const Home& h) { return h.documents() / "noteexpress-2019" / "FullText"; }, 1},
      {"of the two usual places with equal counts the first wins", "noteexpress",
       [](const Home& h) {
         pdf(h.documents() / "NoteExpress" / "Libraries" / "FullText" / "a.pdf");
         pdf(h.documents() / "NoteExpress" / "FullText" / "b.pdf");
       },
       "found", [](const Home& h) { return h.documents() / "NoteExpress" / "Libraries" / "FullText"; }, 1},
      {"the one with more PDFs wins", "noteexpress",
       [](const Home& h) {
         // One PDF against two: the count outweighs the order that settled the row before.
         pdf(h.documents() / "NoteExpress" / "Libraries" / "FullText" / "a.pdf");
         pdf(h.documents() / "NoteExpress" / "FullText" / "b.pdf");
         pdf(h.documents() / "NoteExpress" / "FullText" / "c.pdf");
       },
       "found", [](const Home& h) { return h.documents() / "NoteExpress" / "FullText"; }, 2},
  });
}

TEST(ReferenceManagerFolders, TheWalkStopsAfter3000Folders) {
  // Ten siblings leave the walk far below its limit, while 3100 use it up before "inner" has its
  // turn. Since "inner" lies one level deeper, the order in which the system lists the siblings
  // does not matter.
  for (const int siblings : {10, 3100}) {
    Home h;
    for (int i = 0; i < siblings; ++i) fs::create_directory(h.documents() / ("f" + std::to_string(i)));
    // Two levels down: every folder one level down is taken before it.
    endnote_library(h.documents() / "deep" / "inner", "Lib", 1);
    const auto r = find_reference_manager_folder("endnote", h.home(), h.documents(), h.desktop());
    EXPECT_EQ(r.status, siblings < 3000 ? "found" : "not_found") << siblings << " folders: " << describe(r);
  }
}

TEST(ReferenceManagerFolders, UnreadableFolders) {
  // Takes away every mode bit, so the folder can be neither listed nor entered. Cases must fill a
  // folder before locking it, because without root rights nothing could be written there
  // afterwards.
  const auto lock = [](const fs::path& p) { fs::permissions(p, fs::perms::none); };
  run_cases(
      {
          {"the only place cannot be read", "zotero",
           [&](const Home& h) {
             zotero_library(h.home() / "Zotero");
             lock(h.home() / "Zotero");
           },
           "permission_denied", nullptr},
          {"an unreadable folder does not hide the others", "endnote",
           [&](const Home& h) {
             fs::create_directories(h.documents() / "Locked");
             lock(h.documents() / "Locked");
             endnote_library(h.documents() / "Papers", "Lib", 2);
           },
           "found", [](const Home& h) { return h.documents() / "Papers" / "Lib.Data" / "PDF"; }, 2},
          {"a candidate that cannot be read holds no PDFs we can count", "zotero",
           [&](const Home& h) {
             pdf(h.home() / "Zotero" / "storage" / "X" / "a.pdf");
             // Here the parent stays readable, so the storage folder is still recognised, but its
             // contents count as zero. That gives "no_local_pdfs", whereas locking the Zotero
             // folder itself gives "permission_denied".
             lock(h.home() / "Zotero" / "storage");
           },
           "no_local_pdfs", nullptr},
      },
      true);
}

TEST(ReferenceManagerFolders, TheCommandLowerCasesTheNameAndUsesTheUsersFolders) {
  Home h;
  zotero_library(h.home() / "Zotero");
  // The library lies in Docs, the folder named in the settings file below, not in the default
  // Documents.
  endnote_library(h.home() / "Docs", "Lib", 1);
  pdf(h.desktop() / "Desk.Data" / "PDF" / "a.pdf");
  file(h.desktop() / "Desk.enl");
  testing::write_text(h.home() / ".config" / "user-dirs.dirs",
                      "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME\"\n");
  // The trailing slash must be gone from the result, as paths with and without it do not compare
  // equal.
  ScopedEnv home("HOME", h.home().string() + "/");
  // With no value here the settings are looked up in .config below HOME, where the file was just
  // written.
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);

  auto folders = user_folders();
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->home, h.home());
  EXPECT_EQ(folders->documents, h.home() / "Docs");
  EXPECT_EQ(folders->desktop, std::nullopt) << "a user folder set to the home folder is turned off";

  const std::pair<std::string, std::string> cases[] = {
      {"Zotero", "found " + (h.home() / "Zotero" / "storage").string() + " 2"},
      {"ZOTERO", "found " + (h.home() / "Zotero" / "storage").string() + " 2"},
      {"EndNote", "found " + (h.home() / "Docs" / "Lib.Data" / "PDF").string() + " 1"},
      {" zotero", "unsupported_manager null 0"},
      {"mendeley", "unsupported_manager null 0"},
      {"", "unsupported_manager null 0"},
  };
  // Only letter case is forgiven: the leading space in " zotero" is not trimmed. An unknown name
  // is an ordinary result with its own status, not an error, so the ASSERT holds for those rows
  // too.
  for (const auto& [manager, expected] : cases) {
    auto r = find_reference_manager_pdf_folder(manager);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(describe(*r), expected) << manager;
  }
  // The ordered JSON type keeps keys in the order they were added, so comparing the text also
  // fixes the field order, and a missing path is written as null.
  nlohmann::ordered_json j = ReferenceManagerFolderResult{"not_found", std::nullopt, 0};
  EXPECT_EQ(j.dump(), R"({"status":"not_found","folder_path":null,"pdf_count":0})");
}

TEST(ReferenceManagerFolders, UserFoldersFollowTheXdgSettings) {
  Home h;
  // Differs from .config, so a settings file found here shows that XDG_CONFIG_HOME was used.
  const fs::path config = h.home() / "cfg";
  ScopedEnv home("HOME", h.home().string());
  ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  // Hides the outer Case within this test. No dirs_file means that no settings file exists; an
  // empty documents or desktop means that the folder is turned off.
  struct Case {
    std::optional<std::string> dirs_file;
    std::optional<fs::path> documents;
    std::optional<fs::path> desktop;
  };
  // A folder the file does not mention keeps its default, and so does one with a relative value.
  // "$HOME/" counts as the home folder despite the slash, so Documents is turned off in the third
  // row.
  const Case cases[] = {
      {std::nullopt, h.home() / "Documents", h.home() / "Desktop"},
      {"XDG_DOCUMENTS_DIR=\"/data/papers\"\n", fs::path("/data/papers"), h.home() / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"$HOME/\"\n", std::nullopt,
       h.home() / "Schreibtisch"},
      {"XDG_DOCUMENTS_DIR=relative\n", h.home() / "Documents", h.home() / "Desktop"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears away the file of the row before; a failure would land in ec instead of being thrown.
    fs::remove(config / "user-dirs.dirs", ec);
    if (c.dirs_file) testing::write_text(config / "user-dirs.dirs", *c.dirs_file);
    auto folders = user_folders();
    ASSERT_TRUE(folders) << folders.error();
    EXPECT_EQ(folders->documents, c.documents) << c.dirs_file.value_or("no file");
    EXPECT_EQ(folders->desktop, c.desktop) << c.dirs_file.value_or("no file");
  }
}

}  // namespace
}  // namespace papyrel::scholarly

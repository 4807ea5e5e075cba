// What the library commands of the real `papyrel serve` answer when the library is not as the
// host last saw it: made by another host process on the same app-data folder, stored in a store
// that cannot be read, kept in an app-data folder that is full or read-only, or named by a name no
// library may take. The answer is the library's content or an error naming the cause, never an
// empty success, and a command that only reads writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/sqlite.h"

namespace papyrel::library {
namespace {

namespace fs = std::filesystem;
using namespace papyrel::testing;
using nlohmann::json;

// A paper whose text holds `marker` besides the usual sample lines.
void write_paper(const fs::path& path, std::size_t seed, const std::string& marker) {
  auto lines = sample_lines(30, seed);
  lines.insert(lines.begin() + 3, marker + " appears on this page");
  write_pdf(path, single_page_pdf(lines));
}

json lib(const std::string& name) { return {{"libraryName", name}}; }

json import_args(const fs::path& folder, const std::string& name) {
  return {{"directoryPath", folder.string()}, {"documentIdPrefix", name}, {"libraryName", name}};
}

json search_args(const std::string& query, const std::string& name) {
  return {{"query", query}, {"libraryNames", {name}}, {"topK", 5}};
}

// The library's reading commands with their arguments.
std::vector<std::pair<std::string, json>> reading_commands(const std::string& name) {
  return {{"get_library_info", lib(name)},
          {"get_library_documents", lib(name)},
          {"get_library_documents_page", {{"libraryName", name}, {"offset", 0}, {"limit", 10}}},
          {"count_library_documents", lib(name)},
          {"get_library_pending_pdf_stats", lib(name)},
          {"list_pending_pdf_paths_for_library", lib(name)},
          {"get_library_import_document_id_prefix", lib(name)},
          {"is_library_folder_import_in_progress", lib(name)},
          {"get_library_failed_import_pdfs", lib(name)},
          {"has_library_data", lib(name)},
          {"keyword_search", search_args("zebrafish", name)},
          {"hybrid_search", search_args("zebrafish", name)}};
}

std::vector<std::string> hit_documents(const Answer& answer) {
  std::vector<std::string> ids;
  if (answer.ok)
    for (const auto& hit : answer.value) ids.push_back(hit["document_id"].get<std::string>());
  return ids;
}

// Every file below `dir` with its bytes, SQLite's companion files and the logs left out.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.ends_with("-wal") || name.ends_with("-shm") ||
        entry.path().parent_path().filename() == "logs")
      continue;
    files[fs::relative(entry.path(), dir).string()] = read_text(entry.path());
  }
  return files;
}

class LibraryAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = tmp_.path() / "app";
    papers_ = tmp_.path() / "papers";
    fs::create_directories(papers_);
    write_paper(papers_ / "first.pdf", 1, "zebrafish");
    write_paper(papers_ / "second.pdf", 2, "otter");
  }
  // The library "lib" imported from papers/ by a host that has ended.
  void import_library() {
    ServeSession s(app_);
    auto imported = s.call("import_pdf_directory_complete", import_args(papers_, "lib"), std::chrono::seconds(300));
    ASSERT_TRUE(imported.ok) << imported.error;
    ASSERT_EQ(imported.value.size(), 2u);
    EXPECT_EQ(s.close_and_wait(), 0);
  }

  TempDir tmp_;
  fs::path app_;
  fs::path papers_;
};

// Host B starts first; host A then makes the library and imports into it. B answers from the
// library's store like A does, and a library that exists nowhere is an error naming it.
TEST_F(LibraryAnswers, ASecondHostAnswersFromALibraryMadeAfterItStarted) {
  ServeSession b(app_);
  ASSERT_TRUE(b.call("list_paper_libraries").ok);
  ServeSession a(app_);
  ASSERT_TRUE(a.call("create_paper_library", lib("late")).ok);
  auto imported = a.call("import_pdf_directory_complete", import_args(papers_, "late"), std::chrono::seconds(300));
  ASSERT_TRUE(imported.ok) << imported.error;

  const auto expected = hit_documents(a.call("keyword_search", search_args("zebrafish", "late")));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(hit_documents(b.call("keyword_search", search_args("zebrafish", "late"))), expected);
  EXPECT_EQ(hit_documents(b.call("hybrid_search", search_args("zebrafish", "late"))),
            hit_documents(a.call("hybrid_search", search_args("zebrafish", "late"))));
  EXPECT_EQ(b.call("count_library_documents", lib("late")).value, 2);
  EXPECT_EQ(b.call("has_library_data", lib("late")).value, true);
  EXPECT_TRUE(b.call("set_selected_paper_libraries", {{"libraries", {"late"}}}).ok);
  auto evidence = b.call("get_document_evidence_chunks", {{"documentId", expected[0]}, {"libraryNames", {"late"}}});
  ASSERT_TRUE(evidence.ok) << evidence.error;
  EXPECT_FALSE(evidence.value.empty());

  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"keyword_search", search_args("zebrafish", "nowhere")},
                                                 {"hybrid_search", search_args("zebrafish", "nowhere")},
                                                 {"get_library_documents", lib("nowhere")},
                                                 {"count_library_documents", lib("nowhere")}}) {
    auto nowhere = b.call(command, args);
    EXPECT_FALSE(nowhere.ok) << command;
    EXPECT_EQ(nowhere.error, "Library 'nowhere' does not exist") << command;
  }

  // A adds a paper to the library that B has searched (and holds in memory): B finds it too.
  write_paper(papers_ / "third.pdf", 3, "okapi");
  ASSERT_TRUE(a.call("import_pdf_directory_complete", import_args(papers_, "late"), std::chrono::seconds(300)).ok);
  const auto added = hit_documents(a.call("keyword_search", search_args("okapi", "late")));
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(hit_documents(b.call("keyword_search", search_args("okapi", "late"))), added);
  EXPECT_EQ(a.close_and_wait(), 0);
  EXPECT_EQ(b.close_and_wait(), 0);
}

// A store cut short, with its header overwritten, or replaced by a folder: every command that reads
// it fails with the store's own text, none answers zeros, nulls or empty lists.
TEST_F(LibraryAnswers, AStoreThatCannotBeReadIsAnErrorForEveryReadingCommand) {
  import_library();
  const fs::path store = app_ / "vector_db_lib.sqlite";
  struct Case {
    const char* damage;
    std::function<void()> apply;
    const char* text;  // SQLite's words for it, in every error
  } cases[] = {
      {"cut short", [&] { fs::resize_file(store, 8192); }, "database disk image is malformed"},
      {"header overwritten",
       [&] {
         std::string bytes = read_text(store);
         bytes.replace(0, 100, std::string(100, 'X'));
         write_text(store, bytes);
       },
       "file is not a database"},
      {"a folder in its place", [&] { fs::remove(store); fs::create_directory(store); }, "unable to open database file"},
      {"cut to zero bytes",
       [&] {
         fs::remove(fs::path(store.native() + "-wal"));
         fs::remove(fs::path(store.native() + "-shm"));
         fs::resize_file(store, 0);
       },
       "the store file is empty (0 bytes) and holds no library"},
      {"a database of something else",
       [&] {
         fs::remove(store);
         auto db = utils::open_sqlite_with_pragmas(store);
         ASSERT_TRUE(db && db->exec("CREATE TABLE notes (body TEXT)"));
       },
       "the file holds no library (no vector_chunks table)"},
  };
  const fs::path pristine = tmp_.path() / "pristine";
  fs::copy(app_, pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    fs::remove_all(app_);
    fs::copy(pristine, app_, fs::copy_options::recursive);
    c.apply();
    // No reading command writes to the store: the damage stays as it is, to be seen.
    const std::string before = fs::is_regular_file(store) ? read_text(store) : std::string();
    ServeSession s(app_);
    for (const auto& [command, args] : reading_commands("lib")) {
      auto answer = s.call(command, args);
      EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
      EXPECT_NE(answer.error.find(c.text), std::string::npos) << command << ": " << answer.error;
    }
    EXPECT_EQ(s.close_and_wait(), 0);
    if (fs::is_regular_file(store)) {
      EXPECT_EQ(read_text(store).size(), before.size());
      EXPECT_TRUE(read_text(store) == before);
      // What can be done with a damaged library: delete it.
      ServeSession again(app_);
      auto deleted = again.call("delete_paper_library", lib("lib"));
      EXPECT_TRUE(deleted.ok) << deleted.error;
      EXPECT_FALSE(fs::exists(store));
      EXPECT_EQ(again.close_and_wait(), 0);
    }
  }
}

// A library made on a full disk is not made at all: the creation answers its error and leaves no
// store behind, so the library is not listed afterwards as an empty one.
TEST_F(LibraryAnswers, ACreationOnAFullDiskLeavesNoLibrary) {
  import_library();
  {
    ServeSession s(ServeOptions{app_, {}, std::nullopt, std::nullopt, 0, false});
    auto created = s.call("create_paper_library", lib("full"));
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.error.rfind("Failed to open database: ", 0), 0u) << created.error;
    EXPECT_EQ(s.close_and_wait(), 0);
  }
  for (const auto& entry : fs::directory_iterator(app_))
    EXPECT_EQ(entry.path().filename().string().find("vector_db_full"), std::string::npos) << entry.path();
  ServeSession s(app_);
  auto listed = s.call("list_paper_libraries");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, json::array({"lib"}));
  EXPECT_TRUE(s.call("create_paper_library", lib("full")).ok);
  EXPECT_EQ(s.call("count_library_documents", lib("full")).value, 0);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A library's folder is the one its store names. A second folder imported into it stays outside
// it: the library still answers its first folder, a paper of the second folder is removed from
// the library but not from the disk, also once the store's relative-path mark is gone (a store
// from before it, which the first writer migrates: the migration must not widen the folder to
// the two folders' common parent). A paper inside the folder is deleted with its document, and
// once the folder is renamed, pruning keeps the library as it is.
TEST_F(LibraryAnswers, AnotherFolderImportedIntoALibraryStaysOutsideIt) {
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other);
  write_paper(other / "third.pdf", 3, "okapi");
  ServeSession s(app_);
  ASSERT_TRUE(s.call("import_pdf_directory_complete", import_args(papers_, "lib"), std::chrono::seconds(300)).ok);
  auto second = s.call("import_pdf_directory_complete", import_args(other, "lib"), std::chrono::seconds(300));
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_EQ(second.value.size(), 1u);
  const json folder_info = {{"doc_count", 3}, {"folder_path", fs::canonical(papers_).string()}};
  EXPECT_EQ(s.call("get_library_info", lib("lib")).value, folder_info);
  {
    auto db = utils::open_sqlite_with_pragmas(app_ / "vector_db_lib.sqlite");
    ASSERT_TRUE(db && db->exec("DELETE FROM library_kv WHERE key = 'paths_relative_v1'"));
  }

  std::map<std::string, std::string> ids;  // file name -> document id
  auto documents = s.call("get_library_documents", lib("lib"));
  ASSERT_TRUE(documents.ok) << documents.error;
  for (const auto& d : documents.value)
    ids[fs::path(d["file_path"].get<std::string>()).filename().string()] = d["document_id"].get<std::string>();
  ASSERT_EQ(ids.size(), 3u);

  auto outside = s.call("remove_library_document", {{"libraryName", "lib"}, {"documentId", ids["third.pdf"]}});
  ASSERT_TRUE(outside.ok) << outside.error;
  EXPECT_EQ(outside.value.dump(),
            R"({"pdf_deleted_from_disk":false,"note":"The indexed path is not inside the library folder; the file on )"
            R"(disk was not removed."})");
  EXPECT_TRUE(fs::exists(other / "third.pdf"));
  EXPECT_EQ(s.call("get_library_info", lib("lib")).value["folder_path"], folder_info["folder_path"]);

  auto inside = s.call("remove_library_document", {{"libraryName", "lib"}, {"documentId", ids["first.pdf"]}});
  ASSERT_TRUE(inside.ok) << inside.error;
  EXPECT_EQ(inside.value.dump(), R"({"pdf_deleted_from_disk":true})");
  EXPECT_FALSE(fs::exists(papers_ / "first.pdf"));
  const std::string log = read_text(app_ / "logs" / "app.log");
  for (std::size_t at = log.find("migrated to relative paths"); at != std::string::npos;
       at = log.find("migrated to relative paths", at + 1))
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at),
              "migrated to relative paths library=lib root=" + fs::canonical(papers_).string());

  fs::rename(papers_, tmp_.path() / "renamed");
  auto pruned = s.call("prune_missing_library_pdfs", lib("lib"));
  ASSERT_TRUE(pruned.ok) << pruned.error;
  EXPECT_EQ(pruned.value["count"], 0);
  EXPECT_TRUE(pruned.value.contains("skipped")) << pruned.value.dump();
  EXPECT_EQ(s.call("count_library_documents", lib("lib")).value, 1);
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Pruning as a user whom the folders' permissions apply to (the tests run the host as nobody when
// they run as root): a subfolder that may not be searched, one that is a link to a drive that is
// not mounted, and a library folder that may be read but not searched hide PDFs that are still on
// disk; their documents stay, and the answer counts them with why.
TEST_F(LibraryAnswers, PruningKeepsTheDocumentsOfPdfsItCannotSee) {
  fs::create_directories(papers_ / "sub");
  for (std::size_t i = 0; i < 3; ++i) write_paper(papers_ / "sub" / fmt::format("s{}.pdf", i), 10 + i, "heron");
  const fs::path single = tmp_.path() / "single";
  fs::create_directories(single);
  write_paper(single / "only.pdf", 20, "ibis");
  {
    ServeSession s(app_);
    ASSERT_TRUE(s.call("import_pdf_directory_complete", import_args(papers_, "lib"), std::chrono::seconds(300)).ok);
    ASSERT_TRUE(s.call("import_pdf_directory_complete", import_args(single, "one"), std::chrono::seconds(300)).ok);
    EXPECT_EQ(s.call("count_library_documents", lib("lib")).value, 5);
    EXPECT_EQ(s.close_and_wait(), 0);
  }
  // Every folder on the way is open to the host's user, and the app-data folder is its own.
  ::chmod(tmp_.path().c_str(), 0755);
  if (::geteuid() == 0)
    for (const auto& entry : fs::recursive_directory_iterator(app_)) ::chown(entry.path().c_str(), 65534, 65534);
  if (::geteuid() == 0) ::chown(app_.c_str(), 65534, 65534);

  const fs::path unmounted = tmp_.path() / "unmounted" / "papers";
  struct Case {
    const char* what;
    std::string library;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::int64_t documents;
    std::string reason;
  } cases[] = {
      {"a subfolder that may not be searched", "lib", [&] { ::chmod((papers_ / "sub").c_str(), 0); },
       [&] { ::chmod((papers_ / "sub").c_str(), 0755); }, 5,
       "folder " + fs::canonical(papers_).string() + "/sub cannot be searched: Permission denied (3)"},
      {"a subfolder that is a link to a drive that is not mounted", "lib",
       [&] {
         fs::rename(papers_ / "sub", tmp_.path() / "sub-away");
         fs::create_directory_symlink(unmounted, papers_ / "sub");
       },
       [&] {
         fs::remove(papers_ / "sub");
         fs::rename(tmp_.path() / "sub-away", papers_ / "sub");
       },
       5, fs::canonical(papers_).string() + "/sub is a link to " + unmounted.string() + ", which is not there"},
      {"a library folder that may be read but not searched", "one", [&] { ::chmod(single.c_str(), 0644); },
       [&] { ::chmod(single.c_str(), 0755); }, 1,
       "folder " + fs::canonical(single).string() + " cannot be searched: Permission denied (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    ServeSession s(ServeOptions{app_, {}, std::nullopt, std::nullopt, std::nullopt, true});
    auto pruned = s.call("prune_missing_library_pdfs", lib(c.library));
    c.restore();
    ASSERT_TRUE(pruned.ok) << pruned.error;
    EXPECT_EQ(pruned.value["removed_document_ids"], json::array());
    const std::string skipped = pruned.value.value("skipped", "");
    EXPECT_NE(skipped.find(c.reason), std::string::npos) << skipped;
    EXPECT_EQ(s.call("count_library_documents", lib(c.library)).value, c.documents);
    EXPECT_EQ(s.close_and_wait(), 0);
  }
}

// A full app-data folder (no file may grow: a limit of 0 bytes) and a read-only one: every reading
// command answers what it answers on a writable folder, and nothing in the folder changes.
TEST_F(LibraryAnswers, AFullOrReadOnlyAppDataFolderIsReadAsItStands) {
  import_library();
  std::vector<std::pair<std::string, json>> commands = reading_commands("lib");
  commands.push_back({"get_library_abstracts", lib("lib")});
  commands.push_back({"get_history_keywords", lib("lib")});
  commands.push_back({"get_domain_labels", {{"libraryKey", "lib"}}});
  std::map<std::string, std::string> expected;
  {
    ServeSession s(app_);
    for (const auto& [command, args] : commands) {
      auto answer = s.call(command, args);
      ASSERT_TRUE(answer.ok) << command << ": " << answer.error;
      expected[command] = answer.value.dump();
    }
    EXPECT_EQ(s.close_and_wait(), 0);
  }
  EXPECT_EQ(expected["count_library_documents"], "2");

  // The host runs as another user than the files' owner when the tests run as root, so that the
  // permissions apply; every folder on the way is opened to it.
  auto set_read_only = [&](bool read_only) {
    for (fs::path p = tmp_.path(); p != p.root_path(); p = p.parent_path())
      if (p == tmp_.path()) ::chmod(p.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
      ::chmod(entry.path().c_str(), entry.is_directory() ? (read_only ? 0555 : 0755) : (read_only ? 0444 : 0644));
  };
  struct Case {
    const char* folder;
    ServeOptions options;
    bool read_only;
  } cases[] = {
      {"full", ServeOptions{app_, {}, std::nullopt, std::nullopt, 0, false}, false},
      {"read-only", ServeOptions{app_, {}, std::nullopt, std::nullopt, std::nullopt, true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto before = files_below(app_);
    set_read_only(c.read_only);
    {
      ServeSession s(c.options);
      for (const auto& [command, args] : commands) {
        auto answer = s.call(command, args);
        EXPECT_TRUE(answer.ok) << command << ": " << answer.error;
        if (answer.ok) {
          EXPECT_EQ(answer.value.dump(), expected[command]) << command;
        }
      }
      EXPECT_EQ(s.close_and_wait(), 0);
    }
    set_read_only(false);
    EXPECT_EQ(files_below(app_), before);
  }
}

// A name no library may take is refused by every command, reading and writing alike, before any
// file is touched; so is a name too long for the file system, with its own text.
TEST_F(LibraryAnswers, InvalidNamesAreRefusedByEveryCommand) {
  const std::string too_long(201, 'n');
  const std::pair<std::string, std::string> names[] = {
      {"..", "Invalid library name for path: .."},
      {"a/b", "Invalid library name for path: a/b"},
      {too_long, "Library name is too long: 201 bytes (at most 200)"},
  };
  ServeSession s(app_);
  for (const auto& [name, error] : names) {
    std::vector<std::pair<std::string, json>> commands = reading_commands(name);
    commands.push_back({"create_paper_library", lib(name)});
    commands.push_back({"delete_paper_library", lib(name)});
    commands.push_back({"set_library_folder_path", {{"libraryName", name}, {"newFolderPath", papers_.string()}}});
    commands.push_back({"prune_missing_library_pdfs", lib(name)});
    commands.push_back({"import_pdf_directory_complete", import_args(papers_, name)});
    for (const auto& [command, args] : commands) {
      auto answer = s.call(command, args);
      EXPECT_FALSE(answer.ok) << command << " for " << name.substr(0, 20);
      EXPECT_EQ(answer.error, error) << command;
    }
  }
  EXPECT_EQ(s.close_and_wait(), 0);
  for (const auto& entry : fs::directory_iterator(app_))
    EXPECT_EQ(entry.path().filename().string().find("vector_db_"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace papyrel::library

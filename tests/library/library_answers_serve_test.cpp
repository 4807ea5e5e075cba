// What the library commands of the real `papyrel serve` answer when the library is not as the
// host last saw it: made by another host process on the same app-data folder, stored in a store
// that cannot be read, kept in an app-data folder that is full or read-only, or named by a name no
// library may take. The answer is the library's content or an error naming the cause, never an
// empty success, and a command that only reads writes nothing.
#include <sys/stat.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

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
  };
  const fs::path pristine = tmp_.path() / "pristine";
  fs::copy(app_, pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    fs::remove_all(app_);
    fs::copy(pristine, app_, fs::copy_options::recursive);
    c.apply();
    ServeSession s(app_);
    for (const auto& [command, args] : reading_commands("lib")) {
      auto answer = s.call(command, args);
      EXPECT_FALSE(answer.ok) << command << " answered " << answer.value.dump();
      EXPECT_NE(answer.error.find(c.text), std::string::npos) << command << ": " << answer.error;
    }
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

// The library registry: start-up, creation, listing, deletion, selection and stale import flags.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/file_lock.h"
#include "store/import_lock.h"
#include "store/library_manager.h"
#include "store/store_files.h"
#include "store/store_helpers.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using test::kv;
using test::make_chunk;
using test::sql;

class Libraries : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    app_ = fs::canonical(dir_.path());
  }
  void TearDown() override {
    reset_library_state_for_tests();
    utils::reset_app_data_dir_for_tests();
    unsetenv("PAPYREL_DEBUG_LIBRARY_SELECTION");
  }
  Status init() { return init_vector_db(app_ / "vector_db.sqlite"); }
  void make_store(const std::string& file) { ASSERT_TRUE(ensure_schema(app_ / file)); }
  std::vector<std::string> selection() { return *get_selected_paper_libraries(); }
  std::string selection_file() { return testing::read_text(app_ / "selected_libraries.json"); }

  testing::TempDir dir_;
  fs::path app_;
};

TEST_F(Libraries, StartupPrefersTheOlderDefaultStore) {
  make_store("vector_db.sqlite");
  make_store("vector_db_default.sqlite");
  make_store("vector_db_Bio.sqlite");
  testing::write_text(app_ / "vector_db_.sqlite", "");
  testing::write_text(app_ / "vector_db_Bio.sqlite-wal", "");
  ASSERT_TRUE(init());
  EXPECT_EQ(library_db_path("default"), app_ / "vector_db.sqlite");
  EXPECT_EQ(library_db_path("Bio"), app_ / "vector_db_Bio.sqlite");
  EXPECT_EQ(*list_registered_library_names(), (std::vector<std::string>{"Bio", "default"}));
  EXPECT_EQ(*utils::get_app_data_dir(), app_);
}

TEST_F(Libraries, StartupWithoutOlderStoreAndEmptyFolder) {
  ASSERT_TRUE(init());
  EXPECT_TRUE(list_registered_library_names()->empty());
  EXPECT_TRUE(selection().empty());
  make_store("vector_db_default.sqlite");
  ASSERT_TRUE(init());
  EXPECT_EQ(library_db_path("default"), app_ / "vector_db_default.sqlite");
  EXPECT_FALSE(init_vector_db("vector_db.sqlite"));
  EXPECT_EQ(init_vector_db("").error(), "Invalid db path");
}

TEST_F(Libraries, StartupRestoresOrSelectsAll) {
  make_store("vector_db_a.sqlite");
  make_store("vector_db_b.sqlite");
  testing::write_text(app_ / "selected_libraries.json", R"(["b", "gone", "b"])");
  ASSERT_TRUE(init());
  EXPECT_EQ(selection(), (std::vector<std::string>{"b", "b"}));
  EXPECT_EQ(selection_file(), R"(["b", "gone", "b"])");  // not rewritten

  reset_library_state_for_tests();
  testing::write_text(app_ / "selected_libraries.json", R"(["a", 5])");
  ASSERT_TRUE(init());
  auto all = selection();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Libraries, EnsureLibrary) {
  ASSERT_TRUE(init());
  ASSERT_TRUE(ensure_library("Bio Lab"));
  EXPECT_TRUE(fs::exists(app_ / "vector_db_Bio Lab.sqlite"));
  EXPECT_EQ(test::query_int(app_ / "vector_db_Bio Lab.sqlite", "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"),
            4);
  ASSERT_TRUE(ensure_library("default"));
  ASSERT_TRUE(ensure_library("Default"));  // another spelling is another library
  EXPECT_EQ(library_db_path("Default"), app_ / "vector_db_Default.sqlite");

  // Names a library cannot take make no file at all.
  for (std::string bad : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a..b"),
                          std::string(".."), std::string(".")}) {
    auto st = ensure_library(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Invalid library name for path: " + bad);
    EXPECT_FALSE(fs::exists(app_ / ("vector_db_" + bad.substr(0, bad.find('\0')) + ".sqlite"))) << bad;
  }
  for (std::string blank : {"", "  "}) {
    auto st = ensure_library(blank);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Library name cannot be empty");
    EXPECT_FALSE(fs::exists(app_ / ("vector_db_" + blank + ".sqlite")));
  }

  mark_library_deleted("DEFAULT");
  EXPECT_TRUE(is_library_deleted("default"));
  ASSERT_TRUE(ensure_library("default"));  // registered: nothing happens, the mark stays
  EXPECT_TRUE(is_library_deleted("default"));
  ASSERT_TRUE(delete_library("default"));
  ASSERT_TRUE(ensure_library("DeFault"));
  EXPECT_FALSE(is_library_deleted("default"));
}

TEST_F(Libraries, ListingUnitesRegistryAndFiles) {
  ASSERT_TRUE(init());
  make_store("vector_db.sqlite");
  make_store("vector_db_zeta.sqlite");
  testing::write_text(app_ / "vector_db_zeta.sqlite-shm", "");
  ASSERT_TRUE(ensure_library("Alpha"));
  ASSERT_TRUE(ensure_library("Beta"));
  EXPECT_EQ(*list_library_names(), (std::vector<std::string>{"Alpha", "Beta", "default", "zeta"}));
  EXPECT_EQ(*list_registered_library_names(), (std::vector<std::string>{"Alpha", "Beta"}));
}

// Another process (a second window) deletes a library this one has registered and selected: it is
// no longer listed, registered or selected here, nor found by a search; creating it again here
// makes a new store instead of answering from the registration left behind.
TEST_F(Libraries, ALibraryDeletedByAnotherProcessIsGoneHereToo) {
  make_store("vector_db_keep.sqlite");
  make_store("vector_db_rc.sqlite");
  ASSERT_TRUE(init());
  ASSERT_TRUE(set_selected_paper_libraries({"rc", "keep"}));
  ASSERT_TRUE(existing_library("rc"));

  ASSERT_TRUE(remove_db_files(app_ / "vector_db_rc.sqlite"));  // the other window's deletion
  EXPECT_EQ(*list_library_names(), std::vector<std::string>{"keep"});
  EXPECT_EQ(*list_registered_library_names(), std::vector<std::string>{"keep"});
  EXPECT_EQ(selection(), std::vector<std::string>{"keep"});
  EXPECT_FALSE(existing_library("rc"));

  ASSERT_TRUE(ensure_library("rc"));
  EXPECT_TRUE(fs::exists(app_ / "vector_db_rc.sqlite"));
  EXPECT_EQ(*list_registered_library_names(), (std::vector<std::string>{"keep", "rc"}));
}

// Deleting a library removes its name from the selection saved on disk as it is then: another
// window's choice saved since this one read the file stays. A file that is not a list of names
// is replaced by this process's selection without the name, as before.
TEST_F(Libraries, DeleteKeepsTheSelectionAnotherWindowSaved) {
  for (const char* store : {"vector_db_a.sqlite", "vector_db_b.sqlite", "vector_db_c.sqlite"}) make_store(store);
  ASSERT_TRUE(init());
  struct Case {
    const char* saved_elsewhere;
    const char* after;
  } cases[] = {{R"(["b", "c", "b"])", "[\n  \"b\",\n  \"b\"\n]"}, {"not a list", "[\n  \"a\"\n]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved_elsewhere);
    if (!fs::exists(app_ / "vector_db_c.sqlite")) {
      ASSERT_TRUE(ensure_library("c"));
    }
    ASSERT_TRUE(set_selected_paper_libraries({"a", "c"}));
    testing::write_text(app_ / "selected_libraries.json", c.saved_elsewhere);
    ASSERT_TRUE(delete_library("c"));
    EXPECT_EQ(selection_file(), c.after);
    EXPECT_EQ(selection(), std::vector<std::string>{"a"});
  }
}

TEST_F(Libraries, DeleteRemovesStoresDataAndAbstracts) {
  make_store("vector_db.sqlite");
  make_store("vector_db_default.sqlite");
  make_store("vector_db_keep.sqlite");
  ASSERT_TRUE(init());
  testing::write_text(app_ / "libraries" / "default" / "info.json", "{}");
  testing::write_text(app_ / "libraries" / "keep" / "info.json", "{}");
  testing::write_text(app_ / "abstracts_default.json", "{}");
  // A connection that writes leaves -wal and -shm files behind while it is open.
  auto open = open_db(app_ / "vector_db.sqlite");
  ASSERT_TRUE(open->exec("INSERT INTO library_kv VALUES ('k', 'v')"));
  ASSERT_TRUE(fs::exists(app_ / "vector_db.sqlite-wal"));
  ASSERT_TRUE(set_selected_paper_libraries({"keep", "default"}));

  auto result = delete_library("DEFAULT");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->removed_from_manager);
  EXPECT_EQ(result->deleted_paths,
            (std::vector<std::string>{(app_ / "vector_db.sqlite").string(), (app_ / "vector_db_default.sqlite").string(),
                                      (app_ / "libraries/default").string(), (app_ / "abstracts_default.json").string()}));
  for (const char* gone : {"vector_db.sqlite", "vector_db.sqlite-wal", "vector_db.sqlite-shm",
                           "vector_db_default.sqlite", "libraries/default"}) {
    EXPECT_FALSE(fs::exists(app_ / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(app_ / "libraries/keep/info.json"));
  EXPECT_EQ(selection(), std::vector<std::string>{"keep"});
  EXPECT_EQ(selection_file(), "[\n  \"keep\"\n]");
  EXPECT_TRUE(is_library_deleted("default"));
  EXPECT_EQ(*list_library_names(), std::vector<std::string>{"keep"});

  nlohmann::ordered_json j = *result;
  EXPECT_EQ(j.begin().key(), "removed_from_manager");
}

TEST_F(Libraries, DeleteOfAnUnknownNameStillSavesTheSelection) {
  ASSERT_TRUE(init());
  auto result = delete_library("never");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->removed_from_manager);
  EXPECT_TRUE(result->deleted_paths.empty());
  EXPECT_EQ(selection_file(), "[]");
}

// A name is checked before anything is marked, unselected or removed: a refused deletion leaves
// every file, the registry and the selection as they were.
TEST_F(Libraries, DeleteRefusesNamesThatReachOtherLibraries) {
  make_store("vector_db_keep.sqlite");
  make_store("vector_db_a..b.sqlite");  // made by an earlier version, which took any name
  ASSERT_TRUE(init());
  testing::write_text(app_ / "libraries" / "keep" / "info.json", "{}");
  const auto selected = selection();
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {".", "Invalid library name for path: ."},
      {"..", "Invalid library name for path: .."},
      {"a..b", "Invalid library name for path: a..b"},
      {"x/..", "Invalid library name for path: x/.."},
      {"keep\\x", "Invalid library name for path: keep\\x"},
      {std::string("\0", 1), std::string("Invalid library name for path: \0", 32)},
      {" ", "Library name cannot be empty"},
      {std::string(201, 'k'), "Library name is too long: 201 bytes (at most 200)"},
  };
  for (const auto& c : cases) {
    auto result = delete_library(c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_FALSE(is_library_deleted(c.name));
  }
  EXPECT_TRUE(fs::exists(app_ / "libraries/keep/info.json"));
  EXPECT_TRUE(fs::exists(app_ / "vector_db_keep.sqlite"));
  EXPECT_TRUE(fs::exists(app_ / "vector_db_a..b.sqlite"));
  EXPECT_EQ(selection(), selected);
  EXPECT_FALSE(fs::exists(app_ / "selected_libraries.json"));
}

// A library that another process (a second window) makes on the same app-data folder after this one
// started is found on disk and registered; one whose store another process deleted, a name no
// library may take, and a library that exists nowhere are not.
TEST_F(Libraries, ExistingLibrariesIncludeThoseMadeElsewhere) {
  make_store("vector_db_early.sqlite");
  ASSERT_TRUE(init());
  make_store("vector_db_late.sqlite");
  make_store("vector_db.sqlite");
  mark_library_deleted("late");  // deleted here before, made again there
  auto late = existing_library("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->db_path, app_ / "vector_db_late.sqlite");
  EXPECT_EQ(library_db_path("late"), app_ / "vector_db_late.sqlite");
  EXPECT_FALSE(is_library_deleted("late"));
  EXPECT_EQ(existing_library("default")->db_path, app_ / "vector_db.sqlite");

  fs::remove(app_ / "vector_db_early.sqlite");
  EXPECT_FALSE(existing_library("early"));
  for (const char* name : {"nowhere", "..", "a/b"}) EXPECT_FALSE(existing_library(name)) << name;
  EXPECT_FALSE(fs::exists(app_ / "vector_db_nowhere.sqlite"));
}

TEST_F(Libraries, SelectionRules) {
  make_store("vector_db_biology.sqlite");
  make_store("vector_db_default.sqlite");
  ASSERT_TRUE(init());
  ASSERT_TRUE(set_selected_paper_libraries({"biology", "default", "biology"}));
  EXPECT_EQ(selection(), (std::vector<std::string>{"biology", "default", "biology"}));
  EXPECT_EQ(selection_file(), "[\n  \"biology\",\n  \"default\",\n  \"biology\"\n]");

  for (std::vector<std::string> bad : {std::vector<std::string>{"default", "nope", "zzz"},
                                       std::vector<std::string>{"Default"}}) {
    auto st = set_selected_paper_libraries(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), fmt::format("Library '{}' does not exist", bad.size() > 1 ? "nope" : "Default"));
  }
  EXPECT_EQ(selection(), (std::vector<std::string>{"biology", "default", "biology"}));
  EXPECT_EQ(selection_file(), "[\n  \"biology\",\n  \"default\",\n  \"biology\"\n]");

  ASSERT_TRUE(set_selected_paper_libraries({}));
  EXPECT_EQ(selection_file(), "[]");
  // Written atomically: nothing but the file itself in the folder besides the stores.
  for (auto& entry : fs::directory_iterator(app_)) {
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
  }
}

TEST_F(Libraries, RegisteredNamesSortByBytes) {
  ASSERT_TRUE(init());
  for (const char* name : {"apple", "Zoo", "default"}) ASSERT_TRUE(ensure_library(name));
  EXPECT_EQ(*list_registered_library_names(), (std::vector<std::string>{"Zoo", "apple", "default"}));
}

TEST_F(Libraries, SelectionDebugSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  for (auto c : {Case{" Yes ", true}, Case{"1", true}, Case{"TRUE", true}, Case{"on", false}, Case{"2", false}}) {
    setenv("PAPYREL_DEBUG_LIBRARY_SELECTION", c.value, 1);
    EXPECT_EQ(library_selection_debug_enabled(), c.on) << c.value;
  }
}

TEST_F(Libraries, StaleFolderImportFlags) {
  make_store("vector_db_a.sqlite");
  make_store("vector_db_b.sqlite");
  make_store("vector_db_c.sqlite");
  ASSERT_TRUE(set_folder_import_in_progress(app_ / "vector_db_a.sqlite", true));
  ASSERT_TRUE(set_library_kv(app_ / "vector_db_b.sqlite", kFolderImportInProgressKey, "0"));
  ASSERT_TRUE(set_folder_import_in_progress(app_ / "vector_db_c.sqlite", true));
  // d's import still runs (elsewhere): it holds the lock beside the store, so its mark is not stale.
  make_store("vector_db_d.sqlite");
  ASSERT_TRUE(set_folder_import_in_progress(app_ / "vector_db_d.sqlite", true));
  auto running = utils::try_lock_file(import_lock_path(app_ / "vector_db_d.sqlite"));
  ASSERT_TRUE(running && *running);
  ASSERT_TRUE(init());
  mark_library_deleted("c");
  ASSERT_TRUE(clear_all_stale_folder_import_flags());
  EXPECT_EQ(kv(app_ / "vector_db_a.sqlite", kFolderImportInProgressKey), std::nullopt);
  EXPECT_EQ(kv(app_ / "vector_db_b.sqlite", kFolderImportInProgressKey), "0");
  EXPECT_EQ(kv(app_ / "vector_db_c.sqlite", kFolderImportInProgressKey), "1");
  EXPECT_EQ(kv(app_ / "vector_db_d.sqlite", kFolderImportInProgressKey), "1");
  EXPECT_TRUE(clear_stale_folder_import_flag("unregistered"));
  running->reset();  // the run ended without clearing its mark (it died)
  ASSERT_TRUE(clear_stale_folder_import_flag("d"));
  EXPECT_EQ(kv(app_ / "vector_db_d.sqlite", kFolderImportInProgressKey), std::nullopt);
}

// The import lock of a store: one import at a time; an operation against imports is refused while
// one runs (naming it), or asks this process's import to stop and waits; an import is refused while
// such an operation holds the store. Refusals carry the busy code.
TEST_F(Libraries, ImportLockOrdersImportsAndTheOperationsThatMustNotRunUnderThem) {
  make_store("vector_db_lab.sqlite");
  ASSERT_TRUE(init());
  const fs::path store = app_ / "vector_db_lab.sqlite";
  auto import = lock_store_for_import(store, "lab", std::string("t1"));
  ASSERT_TRUE(import) << import.error();

  auto second = lock_store_for_import(store, "lab", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::busy);
  EXPECT_EQ(second.error(), "An import is already in progress for library 'lab'");
  auto refused = lock_store_against_import(store, "lab", "clear");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::busy);
  EXPECT_EQ(refused.error(), "Cannot clear library 'lab' while an import into it runs (task 't1' in this process)");
  EXPECT_FALSE(import->stop_requested());

  // Deleting refuses and touches nothing: no mark, no unregistering, no file removed.
  auto deleted = delete_library("lab");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, ErrorCode::busy);
  EXPECT_FALSE(is_library_deleted("lab"));
  EXPECT_TRUE(library_db_path("lab").has_value());
  EXPECT_TRUE(fs::exists(store));
  EXPECT_EQ(selection(), std::vector<std::string>{"lab"});

  // Asked with a wait, the import of this process is told to stop; it is waited for.
  auto waited = lock_store_against_import(store, "lab", "delete", std::chrono::milliseconds(120));
  EXPECT_FALSE(waited);
  EXPECT_TRUE(import->stop_requested());
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    *import = StoreImportLock();
  });
  auto gone = delete_library("lab", std::chrono::seconds(30));
  ends.join();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(import_lock_path(store)));

  // While an operation holds the store, no import starts.
  make_store("vector_db_lab.sqlite");
  auto held = lock_store_against_import(store, "lab", "delete");
  ASSERT_TRUE(held) << held.error();
  auto blocked = lock_store_for_import(store, "lab", std::nullopt);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ErrorCode::busy);
  EXPECT_EQ(blocked.error(),
            "Library 'lab' is being deleted or changed (this process); import it once that has finished");
  *held = StoreImportLock();
  EXPECT_TRUE(lock_store_for_import(store, "lab", std::nullopt));
}

TEST(StoreFiles, RemoveDbFiles) {
  testing::TempDir dir;
  const fs::path db = dir / "vector_db_x.sqlite";
  EXPECT_TRUE(remove_db_files(db));  // nothing there: immediate success

  testing::write_text(db.string() + "-wal", "w");
  testing::write_text(db.string() + "-shm", "s");
  ASSERT_TRUE(remove_db_files(db));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));

  // Linux unlinks a store that a connection still holds open.
  ASSERT_TRUE(ensure_schema(db));
  auto open = open_db(db);
  ASSERT_TRUE(open->exec("INSERT INTO library_kv VALUES ('k', 'v')"));
  ASSERT_TRUE(remove_db_files(db));
  EXPECT_FALSE(fs::exists(db));
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));

  // The import lock beside the store goes with it, unless an import still holds it.
  const fs::path lock_file = import_lock_path(db);
  EXPECT_EQ(lock_file, dir / "vector_db_x.sqlite.import-lock");
  {
    auto held = utils::try_lock_file(lock_file);
    ASSERT_TRUE(held && *held);
    ASSERT_TRUE(remove_db_files(db));
    EXPECT_TRUE(fs::exists(lock_file));
  }
  ASSERT_TRUE(remove_db_files(db));
  EXPECT_FALSE(fs::exists(lock_file));
}

}  // namespace
}  // namespace papyrel::store

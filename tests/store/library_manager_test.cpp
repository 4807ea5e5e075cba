// The library registry: start-up, creation, listing, deletion, selection and stale import flags.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/file_lock.h"
#include "store/library_manager.h"
#include "store/store_files.h"
#include "store/store_helpers.h"

namespace papyrel::vector_db {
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

  for (std::string bad : {std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    auto st = ensure_library(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Invalid library name for path: " + bad);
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
  fs::remove(app_ / "vector_db_Alpha.sqlite");
  EXPECT_EQ(*list_library_names(), (std::vector<std::string>{"Alpha", "default", "zeta"}));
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

TEST_F(Libraries, DeleteRefusesNamesThatReachOtherLibraries) {
  make_store("vector_db_keep.sqlite");
  ASSERT_TRUE(init());
  testing::write_text(app_ / "libraries" / "keep" / "info.json", "{}");
  for (std::string name : {std::string("."), std::string(".."), std::string("x/.."), std::string("\0", 1)}) {
    auto result = delete_library(name);
    ASSERT_FALSE(result) << name;
    EXPECT_NE(result.error().find("Invalid library name for path: "), std::string::npos) << result.error();
    EXPECT_TRUE(fs::exists(app_ / "libraries/keep/info.json")) << name;
  }
  auto dotdot = delete_library("..");
  EXPECT_EQ(dotdot.error(), "Invalid library name for path: Invalid library name for path: ..");
  EXPECT_TRUE(fs::exists(app_ / "vector_db_keep.sqlite"));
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
}  // namespace papyrel::vector_db

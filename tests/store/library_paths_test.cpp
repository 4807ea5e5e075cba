// Library names, relative paths and the migration of older stores.
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "store/library_paths.h"
#include "store/store_helpers.h"

namespace papyrel::store {
namespace {

namespace fs = std::filesystem;
using test::kv;
using test::query_text;
using test::sql;

// Covers library names and the folders made from them, the conversion of file paths to and from a
// library root, and the rewriting of a store's rows, info.json and failed_import_pdfs.json when
// paths become relative or the root changes. The fixtures build on one another: Paths creates real
// PDFs, because canonicalising needs existing files; Migration adds a store under an app-data
// folder; Rebase adds a recorded root with rows relative to it. The app-data folder is state
// shared by the whole process, so whatever sets it here also resets it.
TEST(LibraryNames, Normalize) {
  EXPECT_EQ(normalize_library_name("DEFAULT"), "default");
  EXPECT_EQ(normalize_library_name("Default"), "default");
  // The name is not trimmed: with a leading space it is another library, not the default one.
  EXPECT_EQ(normalize_library_name(" default"), " default");
  EXPECT_EQ(normalize_library_name("defaults"), "defaults");
}

TEST(LibraryNames, DataDirChecks) {
  // An earlier test in the same process may have set the folder, and the first check needs it
  // unset.
  utils::reset_app_data_dir_for_tests();
  auto unset = library_data_dir("bio");
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error(), "App data directory not set");
  // The folder is still unset here, so the blank name must be noticed before the folder is looked
  // up.
  EXPECT_EQ(library_data_dir("  ").error(), "Library name cannot be empty");

  utils::set_app_data_dir("/data");
  struct Case {
    std::string name;
    std::string expected;  // a path, or the error
  };
  // Surrounding spaces are kept in the path, but a name of nothing but whitespace, the wide space
  // U+3000 included, counts as empty. The NUL case needs explicit lengths, since a string built
  // from a bare literal would end at the NUL: 31 bytes of message plus 3 of name make 34.
  const Case cases[] = {
      {" bio ", "/data/libraries/ bio "},
      {"\t\u3000", "Library name cannot be empty"},
      {"a..b", "Invalid library name for path: a..b"},
      {"..", "Invalid library name for path: .."},
      {".", "Invalid library name for path: ."},
      {std::string("a\0b", 3), std::string("Invalid library name for path: a\0b", 34)},
      {"a/b", "Invalid library name for path: a/b"},
      {"a\\b", "Invalid library name for path: a\\b"},
  };
  for (const auto& c : cases) {
    auto dir = library_data_dir(c.name);
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected) << c.name;
  }
  utils::reset_app_data_dir_for_tests();
}

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may be reached through a symbolic link. Starting from its canonical
    // form lets expected paths equal those the code returns after canonicalising.
    base_ = fs::canonical(dir_.path());
    testing::write_text(base_ / "Lib" / "sub" / "a.pdf", "%PDF");
    // The name Lib2 begins with Lib, so comparing paths as plain text would take this file for one
    // inside Lib.
    testing::write_text(base_ / "Lib2" / "a.pdf", "%PDF");
  }
  testing::TempDir dir_;
  fs::path base_;
};

TEST_F(Paths, ToLibraryRelative) {
  EXPECT_EQ(*to_library_relative_path(base_ / "Lib", base_ / "Lib/sub/a.pdf"), "sub/a.pdf");
  // A trailing slash on the root and a ".." inside the file path disappear before the two are
  // compared.
  EXPECT_EQ(*to_library_relative_path(base_ / "Lib/", base_ / "Lib/sub/../sub/a.pdf"), "sub/a.pdf");
  EXPECT_EQ(to_library_relative_path(base_ / "Lib", base_ / "Lib").error(),
            "Empty relative path (file is the root directory?)");
  EXPECT_EQ(to_library_relative_path(base_ / "Lib", base_ / "Lib2/a.pdf").error(),
            fmt::format("File {}/Lib2/a.pdf is not under library root {}/Lib", base_.string(), base_.string()));
  // The path lies under the root, but a file that does not exist cannot be canonicalised, so the
  // result is an error and not a relative path.
  auto missing = to_library_relative_path(base_ / "Lib", base_ / "Lib/gone.pdf");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the system's own message.
  EXPECT_EQ(missing.error().rfind(fmt::format("canonicalize file {}/Lib/gone.pdf: ", base_.string()), 0), 0u);
  EXPECT_EQ(to_library_relative_path(base_ / "NoRoot", base_ / "Lib/sub/a.pdf").error().rfind("canonicalize root: ", 0),
            0u);
}

TEST(PathResolution, ResolveAndStrip) {
  struct Case {
    std::optional<std::string> root;
    std::string stored;
    std::string expected;
  };
  // A missing or blank root leaves the stored value as it is, and an absolute stored path ignores
  // the root. An empty stored value joined to "/lib" gives "/lib/", with the slash that joining
  // adds.
  const Case cases[] = {
      {std::nullopt, "sub/a.pdf", "sub/a.pdf"},
      {"   ", "sub/a.pdf", "sub/a.pdf"},
      {"/lib", "/elsewhere/a.pdf", "/elsewhere/a.pdf"},
      {"/lib", "sub/a.pdf", "/lib/sub/a.pdf"},
      {"/lib/", "sub/a.pdf", "/lib/sub/a.pdf"},
      {"/lib", "", "/lib/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_library_file_path(c.root, c.stored), c.expected) << c.stored;

  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Lib"), "C:\\Lib");
  // The UNC form has to get its two leading backslashes back, or it would no longer name a network
  // share. The outer spaces go only when a prefix is removed; the plain path below keeps its own.
  EXPECT_EQ(strip_verbatim_prefix(" \\\\?\\UNC\\srv\\share\\x "), "\\\\srv\\share\\x");
  EXPECT_EQ(strip_verbatim_prefix("  /plain  "), "  /plain  ");
}

TEST_F(Paths, CommonParentDir) {
  testing::write_text(base_ / "Lib" / "b.pdf", "%PDF");
  const std::string a = (base_ / "Lib/sub/a.pdf").string();
  const std::string b = (base_ / "Lib/b.pdf").string();
  // For a single file the answer is its own folder, so a library with one PDF gets that folder as
  // its root.
  EXPECT_EQ(*common_parent_dir({a}), base_ / "Lib/sub");
  EXPECT_EQ(*common_parent_dir({a, b}), base_ / "Lib");
  // The missing file is skipped; Lib/sub and Lib2 then have only the base folder in common.
  EXPECT_EQ(*common_parent_dir({a, (base_ / "gone.pdf").string(), (base_ / "Lib2/a.pdf").string()}), base_);
  EXPECT_EQ(common_parent_dir({}).error(), "No file paths to infer library root");
  EXPECT_EQ(common_parent_dir({(base_ / "gone.pdf").string()}).error(),
            "Could not canonicalize any stored file path (files missing?)");
}

class Migration : public Paths {
 protected:
  void SetUp() override {
    // Runs first because the paths set below are built from base_.
    Paths::SetUp();
    app_data_ = base_ / "app";
    fs::create_directories(app_data_);
    utils::set_app_data_dir(app_data_);
    db_ = app_data_ / "vector_db_lib.sqlite";
    ASSERT_TRUE(ensure_schema(db_));
    testing::write_text(base_ / "Lib" / "b.pdf", "%PDF");
  }
  // Without this a later test would look for library files in a temporary folder that has been
  // removed.
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  // Both values are pasted into the SQL text, so neither may contain a single quote.
  void add_row(const std::string& id, const std::string& path) {
    sql(db_, "INSERT INTO document_metadata (document_id, file_path) VALUES ('" + id + "', '" + path + "')");
  }
  fs::path app_data_;
  fs::path db_;
};

TEST_F(Migration, MakesRowsAndLibraryFilesRelative) {
  const std::string a = (base_ / "Lib/sub/a.pdf").string();
  const std::string b = (base_ / "Lib/b.pdf").string();
  add_row("d1", a);
  add_row("d2", b);
  const fs::path lib_dir = app_data_ / "libraries" / "lib";
  testing::write_text(lib_dir / "info.json", R"({")" + b + R"(": {"title": "B"}, "z-other": 1, ")" + a + R"(": {}})");
  testing::write_text(lib_dir / "failed_import_pdfs.json",
                      R"({"entries": [{"path": ")" + a + R"(", "error": "x"}, {"path": "/gone.pdf"}, 5]})");

  // No root is recorded, so it is inferred from the files: Lib/sub/a.pdf and Lib/b.pdf meet at
  // Lib, which turns the rows into "sub/a.pdf" and "b.pdf".
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(query_text(db_, "SELECT group_concat(file_path, ',') FROM (SELECT file_path FROM document_metadata "
                            "ORDER BY document_id)"),
            "sub/a.pdf,b.pdf");
  EXPECT_EQ(kv(db_, kLibraryRootKey), (base_ / "Lib").string());
  EXPECT_EQ(kv(db_, kPathsRelativeKey), "1");
  // The entries come out sorted by their new names, and "z-other", which is not an absolute path,
  // keeps its name.
  EXPECT_EQ(testing::read_text(lib_dir / "info.json"),
            "{\n  \"b.pdf\": {\n    \"title\": \"B\"\n  },\n  \"sub/a.pdf\": {},\n  \"z-other\": 1\n}");
  // The list keeps its order while the members of a rewritten entry are sorted, which puts "error"
  // before "path". A path whose file is missing and an entry that is not an object pass through
  // unchanged.
  EXPECT_EQ(testing::read_text(lib_dir / "failed_import_pdfs.json"),
            "{\n  \"entries\": [\n    {\n      \"error\": \"x\",\n      \"path\": \"sub/a.pdf\"\n    },\n    {\n"
            "      \"path\": \"/gone.pdf\"\n    },\n    5\n  ]\n}");
  // No temporary file is left beside them (only their lock files).
  for (const auto& entry : fs::directory_iterator(lib_dir)) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  // Two JSON files and one lock file for each.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir), fs::directory_iterator()), 4);

  // Done once: a later absolute row is left alone.
  add_row("d3", b);
  // The mark saved by the first run ends this one early, so d3 keeps its absolute path.
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(query_text(db_, "SELECT file_path FROM document_metadata WHERE document_id = 'd3'"), b);
}

TEST_F(Migration, RelativeRowsOnlyJustMark) {
  add_row("d1", "sub/a.pdf");
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(kv(db_, kPathsRelativeKey), "1");
  // With no absolute path there is nothing to infer a root from, so none is recorded.
  EXPECT_EQ(kv(db_, kLibraryRootKey), std::nullopt);
}

TEST_F(Migration, MissingPdfKeepsItsPathAndTheMigrationCompletes) {
  const std::string a = (base_ / "Lib/sub/a.pdf").string();
  const std::string b = (base_ / "Lib/b.pdf").string();
  const std::string gone = (base_ / "Lib/gone.pdf").string();
  add_row("d1", a);
  add_row("d2", gone);
  add_row("d3", b);
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(query_text(db_, "SELECT file_path FROM document_metadata WHERE document_id = 'd2'"), gone);
  EXPECT_EQ(query_text(db_, "SELECT file_path FROM document_metadata WHERE document_id = 'd3'"), "b.pdf");
  EXPECT_EQ(kv(db_, kPathsRelativeKey), "1");
  // An absolute path resolves to itself under whatever root is recorded, so the document still
  // names its file should the PDF come back.
  EXPECT_EQ(resolve_library_file_path(kv(db_, kLibraryRootKey), gone), gone);
}

// Documents stored before the store was migrated are already relative to the recorded root; the
// migration must leave every document resolving to the same file, whatever root it settles on.
TEST_F(Migration, RowsAlreadyRelativeKeepResolvingToTheirFiles) {
  testing::write_text(base_ / "Lib" / "c.pdf", "%PDF");
  struct Case {
    std::string recorded_root;
    std::vector<std::pair<std::string, std::string>> rows;  // stored value, the file it names
  };
  const Case cases[] = {
      // The recorded root holds every file.
      {(base_ / "Lib").string(),
       {{"c.pdf", base_ / "Lib/c.pdf"},
        {(base_ / "Lib/sub/a.pdf").string(), base_ / "Lib/sub/a.pdf"},
        {"gone.pdf", base_ / "Lib/gone.pdf"}}},
      // A file lies outside the recorded root (imported from another folder): it keeps its full
      // path, and the root stays where it is.
      {(base_ / "Lib/sub").string(),
       {{"a.pdf", base_ / "Lib/sub/a.pdf"},
        {(base_ / "Lib/b.pdf").string(), base_ / "Lib/b.pdf"},
        {"gone.pdf", base_ / "Lib/sub/gone.pdf"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own store, since a migrated store is marked and would be skipped the
    // second time.
    const fs::path db = app_data_ / fmt::format("vector_db_case{}.sqlite", n++);
    ASSERT_TRUE(ensure_schema(db));
    // Written directly, so that the migration is the first code to act on the recorded root.
    sql(db, "INSERT INTO library_kv (key, value) VALUES ('library_root', '" + c.recorded_root + "')");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      sql(db, fmt::format("INSERT INTO document_metadata (document_id, file_path) VALUES ('d{}', '{}')", i,
                          c.rows[i].first));
    }
    ASSERT_TRUE(migrate_paths_relative(db, "case"));
    EXPECT_EQ(kv(db, kPathsRelativeKey), "1");
    EXPECT_EQ(kv(db, kLibraryRootKey), c.recorded_root);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // The metadata comes back with its path already resolved, so a row holding "a.pdf" under the
      // root Lib/sub is compared as the full path of Lib/sub/a.pdf.
      auto meta = get_document_metadata(db, fmt::format("d{}", i));
      // The first test is for the call, the second for the row having been found.
      ASSERT_TRUE(meta && *meta);
      EXPECT_EQ((*meta)->file_path, c.rows[i].second) << c.recorded_root << " " << c.rows[i].first;
    }
  }
}

// A library that records its folder keeps it whatever else it holds: a PDF of another folder
// keeps its full path in the store, in info.json and in the failed list, where the migration of
// an older store would have taken the two folders' common parent for the library's folder.
TEST_F(Migration, ARecordedRootIsNeverWidened) {
  const fs::path other = base_ / "Other";
  testing::write_text(other / "o.pdf", "%PDF");
  const std::string inside = (base_ / "Lib/sub/a.pdf").string();
  const std::string outside = (other / "o.pdf").string();
  sql(db_, "INSERT INTO library_kv (key, value) VALUES ('library_root', '" + (base_ / "Lib").string() + "')");
  add_row("d1", "b.pdf");
  add_row("d2", inside);
  add_row("d3", outside);
  const fs::path lib_dir = app_data_ / "libraries" / "lib";
  testing::write_text(lib_dir / "info.json",
                      R"({"b.pdf": {"title": "B"}, ")" + inside + R"(": {}, ")" + outside + R"(": {"title": "O"}})");
  testing::write_text(lib_dir / "failed_import_pdfs.json", R"({"entries": [{"path": ")" + outside + R"("}]})");

  // Taking the common parent as root would break d1: "b.pdf" is stored relative to Lib and would
  // then resolve to a file directly in the base folder.
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(kv(db_, kLibraryRootKey), (base_ / "Lib").string());
  EXPECT_EQ(query_text(db_, "SELECT group_concat(file_path, ',') FROM (SELECT file_path FROM document_metadata "
                            "ORDER BY document_id)"),
            "b.pdf,sub/a.pdf," + outside);
  auto info = testing::read_text(lib_dir / "info.json");
  // The quotes make this match the whole name; without them an unconverted absolute path ending in
  // sub/a.pdf would pass too.
  EXPECT_NE(info.find("\"sub/a.pdf\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"" + outside + "\""), std::string::npos) << info;
  EXPECT_NE(testing::read_text(lib_dir / "failed_import_pdfs.json").find(outside), std::string::npos);
}

TEST_F(Migration, EveryPdfMissingStillCompletes) {
  add_row("d1", (base_ / "gone1.pdf").string());
  add_row("d2", (base_ / "gone2.pdf").string());
  // common_parent_dir reports an error when none of the files exists. The migration must not pass
  // that on, or the store would stay unmarked and be tried again on the next call.
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  EXPECT_EQ(kv(db_, kPathsRelativeKey), "1");
}

TEST_F(Migration, DamagedFailedImportFileFailsOnce) {
  add_row("d1", (base_ / "Lib/sub/a.pdf").string());
  testing::write_text(app_data_ / "libraries" / "lib" / "failed_import_pdfs.json", "{broken");
  // The rows are already converted and saved when the damaged list is parsed, so the call reports
  // an error although the store itself is done. The second call succeeds with the file still
  // broken, because the migration is not repeated.
  auto first = migrate_paths_relative(db_, "lib");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind("Parse failed_import: ", 0), 0u) << first.error();
  EXPECT_EQ(query_text(db_, "SELECT file_path FROM document_metadata"), "a.pdf");  // the root is its folder
  EXPECT_TRUE(migrate_paths_relative(db_, "lib"));
}

TEST_F(Migration, InfoJsonNamesThatCollideKeepTheLaterOne) {
  add_row("d1", (base_ / "Lib/sub/a.pdf").string());
  // This second row makes Lib the root. With d1 alone the root would be Lib/sub, the absolute name
  // would become "a.pdf", and the two names would not collide.
  add_row("d2", (base_ / "Lib/b.pdf").string());
  const fs::path info = app_data_ / "libraries" / "lib" / "info.json";
  // "sub/a.pdf" sorts after the absolute name, so its value replaces the converted one.
  testing::write_text(info, R"({")" + (base_ / "Lib/sub/a.pdf").string() + R"(": 1, "sub/a.pdf": 2})");
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  // The absolute name starts with "/", which sorts before "s", so 1 is written under the shared
  // name first and 2 then replaces it.
  EXPECT_EQ(testing::read_text(info), "{\n  \"sub/a.pdf\": 2\n}");
}

// The store renames entries without knowing the records: each entry's members keep their order,
// numbers their spelling and strings their escapes; only the layout between tokens is the file's.
TEST_F(Migration, RenamedEntriesKeepEveryToken) {
  add_row("d1", (base_ / "Lib/b.pdf").string());
  const fs::path info = app_data_ / "libraries" / "lib" / "info.json";
  testing::write_text(info, R"({")" + (base_ / "Lib/b.pdf").string() +
                                R"(": {"title": "Caf\u00e9", "abstract": null, "journal_field_percentile": 1e-07,)"
                                R"( "x_tool": {"zeta": [2.50, {}], "alpha": true}}, "notes.pdf": {"title": "N"}})");
  ASSERT_TRUE(migrate_paths_relative(db_, "lib"));
  // Reading the numbers as values and printing them again could turn 2.50 into 2.5, and sorting
  // the members would put "abstract" ahead of "title"; neither may happen. "notes.pdf" was
  // relative already and keeps its name.
  EXPECT_EQ(testing::read_text(info),
            "{\n  \"b.pdf\": {\n    \"title\": \"Caf\\u00e9\",\n    \"abstract\": null,\n"
            "    \"journal_field_percentile\": 1e-07,\n    \"x_tool\": {\n      \"zeta\": [\n        2.50,\n"
            "        {}\n      ],\n      \"alpha\": true\n    }\n  },\n  \"notes.pdf\": {\n    \"title\": \"N\"\n  }\n}");
}

// A new root re-bases what was stored relative to the old one: rows, info.json names and
// failed-import paths keep naming the same files; files that are gone follow the new root.
class Rebase : public Migration {
 protected:
  void SetUp() override {
    Migration::SetUp();
    old_root_ = (base_ / "Lib").string();
    // The root is recorded while the store has no documents, so no row is converted here and the
    // rows added next count as relative to Lib.
    ASSERT_TRUE(set_library_root(db_, old_root_, "lib"));
    add_row("d1", "sub/a.pdf");
    add_row("d2", "b.pdf");
    // No such file exists, while d4 is absolute and lies outside the root; neither should change
    // when the root does.
    add_row("d3", "gone.pdf");
    add_row("d4", "/elsewhere/x.pdf");
    lib_dir_ = app_data_ / "libraries" / "lib";
    testing::write_text(lib_dir_ / "info.json", R"({"b.pdf": 1, "gone.pdf": 2, "sub/a.pdf": 3})");
    testing::write_text(lib_dir_ / "failed_import_pdfs.json", R"({"entries": [{"path": "sub/a.pdf"}]})");
  }
  // Sorting by document_id in the inner query fixes the order of the joined text, so tests can
  // compare all the rows as one string.
  std::string rows() const {
    return query_text(db_, "SELECT group_concat(file_path, ',') FROM (SELECT file_path FROM document_metadata "
                           "ORDER BY document_id)")
        .value_or("");
  }
  std::string old_root_;
  fs::path lib_dir_;
};

TEST_F(Rebase, NewRootKeepsEveryDocumentOnItsFile) {
  const std::string a = (base_ / "Lib/sub/a.pdf").string();
  const std::string b = (base_ / "Lib/b.pdf").string();
  struct Case {
    fs::path new_root;
    std::string rows;
    std::string info;
    std::string failed;
  };
  const Case cases[] = {
      // A sibling folder: the earlier files lie outside it and become absolute.
      {base_ / "Lib2", a + "," + b + ",gone.pdf,/elsewhere/x.pdf",
       "{\n  \"" + b + "\": 1,\n  \"" + a + "\": 3,\n  \"gone.pdf\": 2\n}", a},
      // The parent folder holds them: relative to it.
      {base_, "Lib/sub/a.pdf,Lib/b.pdf,gone.pdf,/elsewhere/x.pdf",
       "{\n  \"Lib/b.pdf\": 1,\n  \"Lib/sub/a.pdf\": 3,\n  \"gone.pdf\": 2\n}", "Lib/sub/a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_root.string());
    // SetUp runs again in the same folder, so the previous case's rows and root must go first; the
    // JSON files are simply written over.
    sql(db_, "DELETE FROM document_metadata; DELETE FROM library_kv;");
    SetUp();
    // Each relative value is resolved against the old root and, if that file exists, expressed
    // against the new one. "b.pdf" means Lib/b.pdf: under the base folder it becomes "Lib/b.pdf",
    // while under Lib2 it lies outside and becomes the full path.
    ASSERT_TRUE(set_library_root(db_, c.new_root.string(), "lib"));
    EXPECT_EQ(kv(db_, kLibraryRootKey), c.new_root.string());
    EXPECT_EQ(rows(), c.rows);
    // The names are sorted by bytes after the change, so "/" and "L" both come before the "g" of
    // "gone.pdf", which was second before.
    EXPECT_EQ(testing::read_text(lib_dir_ / "info.json"), c.info);
    EXPECT_EQ(testing::read_text(lib_dir_ / "failed_import_pdfs.json"),
              "{\n  \"entries\": [\n    {\n      \"path\": \"" + c.failed + "\"\n    }\n  ]\n}");
  }
}

TEST_F(Rebase, SameRootOrNoEarlierRootChangesNothing) {
  ASSERT_TRUE(set_library_root(db_, old_root_, "lib"));
  EXPECT_EQ(rows(), "sub/a.pdf,b.pdf,gone.pdf,/elsewhere/x.pdf");
  // This drops the recorded root. Nothing then tells which folder the relative values belonged to,
  // so setting a new root leaves them alone.
  sql(db_, "DELETE FROM library_kv");
  ASSERT_TRUE(set_library_root(db_, (base_ / "Lib2").string(), "lib"));
  EXPECT_EQ(rows(), "sub/a.pdf,b.pdf,gone.pdf,/elsewhere/x.pdf");
  // The text still has the one-line layout written by SetUp, so the file was not rewritten at all.
  EXPECT_EQ(testing::read_text(lib_dir_ / "info.json"), R"({"b.pdf": 1, "gone.pdf": 2, "sub/a.pdf": 3})");
}

TEST_F(Rebase, StoringUnderANewRootRebasesTheEarlierRowsInItsTransaction) {
  // The old root also holds an "a.pdf": the stored document's own row must not be re-based.
  testing::write_text(base_ / "Lib" / "a.pdf", "%PDF");
  StoreDocumentArgs args;
  args.db_path = db_;
  args.library_name = "lib";
  args.library_root = (base_ / "Lib2").string();
  args.document_id = "d5";
  args.file_path = (base_ / "Lib2/a.pdf").string();
  args.identity = {"ff", 4, 1};
  ASSERT_TRUE(store_document_atomic(args));
  const std::string a = (base_ / "Lib/sub/a.pdf").string();
  const std::string b = (base_ / "Lib/b.pdf").string();
  // The last value is the new document's, relative to Lib2. Had it been converted with the earlier
  // rows, it would have been taken for Lib/a.pdf and stored as that full path.
  EXPECT_EQ(rows(), a + "," + b + ",gone.pdf,/elsewhere/x.pdf,a.pdf");
  // The failed list lies outside the database, yet it has to follow the same change of root as the
  // rows.
  EXPECT_EQ(testing::read_text(lib_dir_ / "failed_import_pdfs.json"),
            "{\n  \"entries\": [\n    {\n      \"path\": \"" + a + "\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace papyrel::store

// A researcher's writing session through the real `papyrel serve`, with a wall clock the test
// moves (a preloaded library shifts CLOCK_REALTIME by the seconds written in a file), and a
// crash in the middle of a save loop.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/sqlite.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json reference(const std::string& id, int order) {
  return {{"id", id},         {"documentId", "paper"}, {"sourceDocumentId", "lib-" + id},
          {"title", "Work " + id}, {"authors", json::array({{{"displayName", "A. Author"}}})},
          {"year", 2020 + order}, {"metadataConfirmed", true}, {"orderIndex", order},
          {"createdAt", 1000 + order}, {"updatedAt", 2000 + order}};
}

json occurrence(const std::string& id, const std::string& ref) {
  return {{"id", id}, {"documentId", "paper"}, {"referenceId", ref}, {"quote", "as shown"}, {"createdAt", 5}};
}

std::string paper(const std::string& title, const std::string& body) {
  return "\\documentclass{article}\n\\title{" + title + "}\n\\begin{document}\n" + body + "\n\\end{document}";
}

class WritingSession : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_file_ = tmp_.path() / "clock-offset";
    set_clock(0);
    ServeOptions options{tmp_.path() / "app"};
    options.env = {{"LD_PRELOAD", PAPYREL_FAKE_CLOCK_LIB}, {"PAPYREL_FAKE_CLOCK_FILE", clock_file_.string()}};
    session_ = std::make_unique<ServeSession>(options);
  }
  void set_clock(long long offset_seconds) { write_text(clock_file_, std::to_string(offset_seconds)); }

  json ok(const std::string& cmd, const json& args = json::object()) {
    auto answer = session_->call(cmd, args);
    EXPECT_TRUE(answer.ok) << cmd << ": " << answer.error;
    return answer.value;
  }
  std::string err(const std::string& cmd, const json& args) {
    auto answer = session_->call(cmd, args);
    EXPECT_FALSE(answer.ok) << cmd << " unexpectedly answered " << answer.value.dump();
    return answer.error;
  }
  std::vector<json> automatic_versions(const std::string& id) {
    std::vector<json> out;
    for (const auto& v : ok("list_document_versions", {{"id", id}}))
      if (v["reason"] == "automatic") out.push_back(v);
    return out;
  }

  TempDir tmp_;
  fs::path clock_file_;
  std::unique_ptr<ServeSession> session_;
};

TEST_F(WritingSession, AResearchersDayFromFirstLineToDeletion) {
  EXPECT_EQ(ok("create_document", {{"id", "paper"}}), "paper");
  EXPECT_EQ(ok("create_document", {{"id", " other "}}), "other");
  ok("update_document_content", {{"id", "other"}, {"content", paper("Other", "kept words")}});
  ok("set_document_tags", {{"id", "other"}, {"tags", {"keep"}}});

  // Two saves 300 s apart: the first one keeps the template, the quick re-save keeps nothing, and
  // the save 300 s later keeps exactly one version, holding the text before it.
  const std::string first = paper("Soil Carbon", "We measured soil carbon.");
  const std::string second = paper("Soil Carbon", "We measured soil carbon twice.");
  const std::string third = paper("Soil Carbon Revisited", "We measured soil carbon three times.");
  ok("update_document_content", {{"id", "paper"}, {"content", first}});
  ASSERT_EQ(automatic_versions("paper").size(), 1u);
  set_clock(120);
  ok("update_document_content", {{"id", "paper"}, {"content", second}});
  EXPECT_EQ(automatic_versions("paper").size(), 1u);
  set_clock(420);
  ok("update_document_content", {{"id", "paper"}, {"content", third}});
  auto automatic = automatic_versions("paper");
  ASSERT_EQ(automatic.size(), 2u);
  const auto apart = automatic[0]["createdAt"].get<std::int64_t>() - automatic[1]["createdAt"].get<std::int64_t>();
  EXPECT_GE(apart, 420);
  EXPECT_LE(apart, 425);
  const auto kept = ok("get_document_version", {{"id", "paper"}, {"versionId", automatic[0]["id"]}});
  EXPECT_EQ(kept["content"], second);
  const auto doc = ok("get_document", {{"id", "paper"}});
  EXPECT_EQ(doc["title"], "Soil Carbon Revisited");
  EXPECT_EQ(doc["word_count"], 6);
  EXPECT_EQ(doc["reading_time_min"], 1);

  // Tags.
  EXPECT_EQ(ok("set_document_tags", {{"id", "paper"}, {"tags", {" Ecology ", "ecology", "draft"}}}),
            json({"Ecology", "draft"}));
  EXPECT_EQ(ok("list_document_tags"), json({{"other", {"keep"}}, {"paper", {"draft", "Ecology"}}}));

  // A citation state with two references; a malformed one is refused by the argument reader.
  EXPECT_EQ(err("save_document_citation_state", {{"id", "paper"}, {"content", third}, {"style", "apa"},
                                                 {"references", json::array({json::object()})},
                                                 {"occurrences", json::array()}}),
            "invalid args `references` for command `save_document_citation_state`: missing field `id`");
  ok("save_document_citation_state", {{"id", "paper"},
                                      {"content", third},
                                      {"style", "apa"},
                                      {"references", {reference("r2", 1), reference("r1", 0)}},
                                      {"occurrences", {occurrence("o1", "r1"), occurrence("o2", "r2")}}});
  const auto state = ok("get_document_citation_state", {{"id", "paper"}});
  EXPECT_EQ(state["style"], "apa");
  ASSERT_EQ(state["references"].size(), 2u);
  EXPECT_EQ(state["references"][0]["id"], "r1");
  EXPECT_EQ(state["references"][1]["meshTerms"], json::array());
  EXPECT_EQ(state["references"][0]["authors"][0],
            json({{"displayName", "A. Author"}, {"familyName", nullptr}, {"givenName", nullptr}}));
  EXPECT_EQ(state["occurrences"][1]["status"], "active");

  // Restoring the version that holds the second text: refused against a stale view, then done.
  const auto version_id = automatic[0]["id"];
  EXPECT_EQ(err("restore_document_version", {{"id", "paper"}, {"versionId", version_id}, {"expectedContent", first}}),
            "Document changed; reopen history before restoring");
  const auto restored =
      ok("restore_document_version", {{"id", "paper"}, {"versionId", version_id}, {"expectedContent", third}});
  EXPECT_EQ(restored["content"], second);
  EXPECT_EQ(ok("get_document", {{"id", "paper"}})["content"], second);
  EXPECT_EQ(ok("list_document_versions", {{"id", "paper"}})[0]["reason"], "before-restore");
  EXPECT_EQ(ok("get_document_citation_state", {{"id", "paper"}})["references"], json::array())
      << "the restored version had no references yet";

  // An image asset from Base64, read back byte for byte.
  std::string picture = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 1000; ++i) picture += static_cast<char>(i * 7);
  const auto relative = ok("save_document_asset_base64", {{"documentId", "paper"},
                                                          {"requestedName", "figure 1.png"},
                                                          {"base64Data", "\n" + utils::base64_encode(picture) + "\n"}});
  EXPECT_EQ(relative, "assets/figure_1.png");
  EXPECT_EQ(ok("read_document_asset_as_base64", {{"documentId", "paper"}, {"relativePath", relative}}),
            utils::base64_encode(picture));

  // Deleting the document removes its rows; its images and the other document stay.
  ok("delete_document", {{"id", "paper"}});
  EXPECT_TRUE(ok("get_document", {{"id", "paper"}}).is_null());
  EXPECT_EQ(ok("list_document_versions", {{"id", "paper"}}), json::array());
  EXPECT_EQ(ok("list_document_tags"), json({{"other", {"keep"}}}));
  EXPECT_EQ(ok("get_document_citation_state", {{"id", "paper"}}),
            json({{"style", "numeric"}, {"references", json::array()}, {"occurrences", json::array()}}));
  EXPECT_EQ(ok("list_document_assets", {{"documentId", "paper"}}),
            json::array({{{"name", "figure_1.png"}, {"relative_path", "assets/figure_1.png"}}}));
  const auto others = ok("list_documents");
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0]["id"], "other");
  EXPECT_EQ(others[0]["title"], "Other");
  EXPECT_EQ(ok("list_document_versions", {{"id", "other"}}).size(), 1u);
  EXPECT_EQ(err("delete_document", {{"id", "paper"}}), "Story not found: paper");
  EXPECT_EQ(session_->close_and_wait(), 0);
}

// Saves are sent as fast as the host takes them while the host is killed part-way. Even saves
// write content only, odd saves content with a citation state naming the save. Afterwards the
// store opens, passes its integrity check, and holds one whole save (content and citation state
// from the same save) at or after the last save the host confirmed.
TEST_F(WritingSession, AKilledHostLeavesEachSaveWholeOrAbsent) {
  std::signal(SIGPIPE, SIG_IGN);
  ok("create_document", {{"id", "paper"}});
  constexpr int kSaves = 400;
  const std::string filler(20000, 'w');
  auto content = [&](int i) { return paper("Save " + std::to_string(i), "save " + std::to_string(i) + " " + filler); };

  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  const std::size_t answered_before = session_->answer_count();
  std::thread sender([&] {
    try {
      for (int i = 0; i < kSaves && !stop; ++i) {
        if (i % 2 == 0) {
          session_->send("update_document_content", {{"id", "paper"}, {"content", content(i)}});
        } else {
          session_->send("save_document_citation_state",
                         {{"id", "paper"},
                          {"content", content(i)},
                          {"style", "ieee"},
                          {"references", {reference("r" + std::to_string(i), 0)}},
                          {"occurrences", {occurrence("o" + std::to_string(i), "r" + std::to_string(i))}}});
        }
        sent = i + 1;
      }
    } catch (const std::exception&) {
      // The host is gone: the pipe is closed.
    }
  });
  for (int wait = 0; wait < 6000 && session_->answer_count() < answered_before + kSaves / 3; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Past the answer, so that the kill lands inside the next save rather than between two.
  std::this_thread::sleep_for(std::chrono::milliseconds(7));
  session_->kill_hard();
  stop = true;
  sender.join();
  const int confirmed = static_cast<int>(session_->answer_count() - answered_before);
  ASSERT_GT(confirmed, 0);
  ASSERT_LT(confirmed, kSaves) << "the host was killed only after the loop; make the loop longer";

  {
    auto db = utils::open_sqlite_with_pragmas(tmp_.path() / "app" / "stories.sqlite");
    ASSERT_TRUE(db) << db.error();
    auto check = db->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check && *check->step());
    EXPECT_EQ(check->column_text(0), "ok");
  }

  session_ = std::make_unique<ServeSession>(tmp_.path() / "app");
  const auto doc = ok("get_document", {{"id", "paper"}});
  const std::string stored = doc["content"];
  int k = -1;
  for (int i = 0; i < sent; ++i)
    if (stored == content(i)) k = i;
  ASSERT_GE(k, confirmed - 1) << "a confirmed save was lost";
  EXPECT_EQ(doc["title"], "Save " + std::to_string(k));
  const int cited = k % 2 == 1 ? k : k - 1;
  const auto state = ok("get_document_citation_state", {{"id", "paper"}});
  if (cited < 0) {
    EXPECT_EQ(state["references"], json::array());
  } else {
    ASSERT_EQ(state["references"].size(), 1u);
    EXPECT_EQ(state["references"][0]["id"], "r" + std::to_string(cited));
    EXPECT_EQ(state["occurrences"][0]["id"], "o" + std::to_string(cited));
  }
  // The clock stood still: the first save kept the template, and no later one was due a version.
  const auto versions = ok("list_document_versions", {{"id", "paper"}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(ok("get_document_version", {{"id", "paper"}, {"versionId", versions[0]["id"]}})["title"], "Untitled");
  ok("update_document_content", {{"id", "paper"}, {"content", "after the crash"}});
}

// The content of document `id` in a copy of `stories.sqlite` alone (no journal beside it), or what
// went wrong reading it.
std::string content_in_copy_of_store_file(const fs::path& app, const fs::path& copy_dir, const std::string& id) {
  fs::create_directories(copy_dir);
  std::error_code ec;
  fs::copy_file(app / "stories.sqlite", copy_dir / "stories.sqlite", ec);
  if (ec) return "copy failed: " + ec.message();
  auto db = utils::open_sqlite_with_pragmas(copy_dir / "stories.sqlite");
  if (!db) return db.error();
  auto stmt = db->prepare("SELECT content FROM stories WHERE id = ?1");
  if (!stmt) return stmt.error();
  if (auto st = stmt->bind_text(1, id); !st) return st.error();
  auto row = stmt->step();
  if (!row) return row.error();
  return *row ? std::string(stmt->column_text(0)) : "<no such document>";
}

// A user who copies or backs up stories.sqlite alone gets every document: after the host exits,
// while it sits idle, and after it was killed once its save was answered.
TEST(StoreFile, ACopyOfStoriesSqliteAloneHoldsTheDocument) {
  const std::string content = paper("Backed Up", "Words that must survive a copy of the store file.");
  enum class End { InvokeExits, ServeIdle, ServeKilled, ServeClosed };
  struct Case {
    const char* what;
    End end;
    bool journal_removed;
  };
  const std::vector<Case> cases = {
      {"invoke exits", End::InvokeExits, true},
      {"serve idle", End::ServeIdle, false},
      {"serve killed after its answers", End::ServeKilled, false},
      {"serve closed", End::ServeClosed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path app = tmp.path() / "app";
    const std::string id = "doc";
    std::unique_ptr<ServeSession> serve;
    if (c.end == End::InvokeExits) {
      auto created = run_invoke(app, {"create_document", json{{"id", id}}.dump()});
      ASSERT_EQ(created.exit_code, 0) << created.err;
      auto saved = run_invoke(app, {"update_document_content", json{{"id", id}, {"content", content}}.dump()});
      ASSERT_EQ(saved.exit_code, 0) << saved.err;
    } else {
      serve = std::make_unique<ServeSession>(app);
      ASSERT_TRUE(serve->call("create_document", {{"id", id}}).ok);
      ASSERT_TRUE(serve->call("update_document_content", {{"id", id}, {"content", content}}).ok);
      if (c.end == End::ServeKilled) serve->kill_hard();
      if (c.end == End::ServeClosed) {
        EXPECT_EQ(serve->close_and_wait(), 0);
      }
    }
    EXPECT_EQ(content_in_copy_of_store_file(app, tmp.path() / "copy", id), content);
    EXPECT_EQ(fs::exists(app / "stories.sqlite-wal"), !c.journal_removed);
    if (serve && c.end == End::ServeIdle) {
      // The host goes on using the store after the copy was taken.
      EXPECT_TRUE(serve->call("get_document", {{"id", id}}).ok);
      EXPECT_EQ(serve->close_and_wait(), 0);
      EXPECT_FALSE(fs::exists(app / "stories.sqlite-wal"));
    }
  }
}

}  // namespace
}  // namespace papyrel::testing

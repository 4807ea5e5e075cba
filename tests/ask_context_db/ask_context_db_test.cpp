// The chat-session store: schema, rules of its six operations and their messages.
#include "ask_context_db/ask_context_db.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::ask_context_db {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Points the process-wide app data folder at a fresh temporary directory for each test and clears
// it afterwards, so tests share no sessions. SetUp does not create "app": the store makes it on
// first use. dir_ is a member, so the directory outlives TearDown.
class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_app_data_dir_for_tests();
    utils::set_app_data_dir(dir_.path() / "app");
  }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }

  std::vector<std::string> session_ids() {
    std::vector<std::string> ids;
    const auto sessions = list_chat_sessions();
    for (const auto& s : *sessions) ids.push_back(s.id);
    return ids;
  }
  // Reads the rows afresh on each call, so the result shows the effect of the latest write. An
  // unknown id records a failure without ending the test and returns a blank row.
  ChatSessionRow session(const std::string& id) {
    const auto sessions = list_chat_sessions();
    for (const auto& s : *sessions)
      if (s.id == id) return s;
    ADD_FAILURE() << "no session " << id;
    return {};
  }
  static AppendChatMessageArgs message(std::string id, std::string session, std::string role,
                                       std::optional<std::string> mentions = std::nullopt) {
    return {std::move(id), std::move(session), std::move(role), "text of " + id, std::move(mentions)};
  }
  // Timestamps are milliseconds: let the clock move on between steps that must order.
  static void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  TempDir dir_;
};

TEST_F(ChatStoreTest, FirstUseCreatesTheFolderFileTablesAndIndexes) {
  // Listing alone must build the store; no session is created first.
  auto sessions = list_chat_sessions();
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  EXPECT_TRUE(sessions->empty());
  const fs::path file = dir_.path() / "app" / "ask_with_context.sqlite";
  ASSERT_TRUE(fs::exists(file));
  auto db = utils::open_sqlite_with_pragmas(file);
  ASSERT_TRUE(db.has_value());
  // Names beginning with "sqlite_" are left out because SQLite adds its own indexes for unique
  // text keys under such names. The ORDER BY gives the list a fixed order to compare with.
  auto stmt = db->prepare("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (*stmt->step()) names.emplace_back(stmt->column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"chat_messages", "chat_sessions", "idx_chat_messages_session_id",
                                             "idx_chat_sessions_updated_at"}));
}

TEST_F(ChatStoreTest, SessionLifecycleAndOrdering) {
  ASSERT_TRUE(create_chat_session("older", std::nullopt).has_value());
  tick();
  ASSERT_TRUE(create_chat_session("newer", std::string("Second")).has_value());
  // Most recently updated first: "newer" was created at least 3 ms later, so its timestamp is
  // larger. Without the tick both could carry the same millisecond and the timestamps would not
  // decide the order.
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"newer", "older"}));
  EXPECT_EQ(session("older").title, std::optional<std::string>(""));  // never NULL
  EXPECT_EQ(session("older").created_at, session("older").updated_at);

  tick();
  ASSERT_TRUE(append_chat_message(message("m1", "older", "user", std::string("[{\"k\":1}]"))).has_value());
  tick();
  ASSERT_TRUE(append_chat_message(message("m2", "older", "assistant")).has_value());
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"older", "newer"}));  // activity moves it up

  auto messages = get_chat_session_messages({"older"});
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].id, "m1");
  EXPECT_EQ((*messages)[0].mention_items_json, std::optional<std::string>("[{\"k\":1}]"));
  EXPECT_EQ((*messages)[1].id, "m2");
  // Appending stamps the session with the message's own created_at, which is what moved "older" to
  // the front.
  EXPECT_EQ(session("older").updated_at, (*messages)[1].created_at);

  ordered_json with_mentions = (*messages)[0];
  ordered_json without = (*messages)[1];
  // A find result of 1 puts the text right after the opening brace, so this fixes both the key
  // names and their order. The absent mentions of m2 are left out of the JSON, not written as
  // null.
  EXPECT_EQ(with_mentions.dump().find("\"id\":\"m1\",\"session_id\":\"older\",\"role\":\"user\""), 1u);
  EXPECT_FALSE(without.contains("mention_items_json"));
  // rfind with position 0 can only match at the start, so this is a prefix test that leaves the
  // timestamp value open.
  EXPECT_EQ(ordered_json(session("newer")).dump().rfind("{\"id\":\"newer\",\"title\":\"Second\",\"created_at\":", 0), 0u);

  // A rename keeps the order; renaming or deleting an unknown id changes nothing and succeeds.
  ASSERT_TRUE(update_chat_session_title({"newer", ""}).has_value());
  EXPECT_EQ(session("newer").title, std::optional<std::string>(""));
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"older", "newer"}));
  EXPECT_TRUE(update_chat_session_title({"ghost", "x"}).has_value());
  EXPECT_TRUE(delete_chat_session({"ghost"}).has_value());

  // Deleting a session deletes its messages.
  ASSERT_TRUE(delete_chat_session({"older"}).has_value());
  EXPECT_EQ(session_ids(), (std::vector<std::string>{"newer"}));
  EXPECT_TRUE(get_chat_session_messages({"older"})->empty());
  EXPECT_TRUE(delete_chat_session({"older"}).has_value());
  // Counts rows in the table itself, so the check does not depend on how get_chat_session_messages
  // selects them. Both m1 and m2 must be gone.
  auto db = utils::open_sqlite_with_pragmas(dir_.path() / "app" / "ask_with_context.sqlite");
  auto count = db->prepare("SELECT COUNT(*) FROM chat_messages");
  ASSERT_TRUE(*count->step());
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(ChatStoreTest, RefusedWritesChangeNothing) {
  ASSERT_TRUE(create_chat_session("s", std::string("Title")).has_value());
  // Snapshot for the loop below. The tick after it ensures that a refused append which still
  // touched updated_at would show a different value.
  const auto before = session("s");
  tick();

  auto duplicate = create_chat_session("s", std::string("Other"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "Failed to create_chat_session: UNIQUE constraint failed: chat_sessions.id");
  EXPECT_EQ(session("s").title, std::optional<std::string>("Title"));

  struct Case {
    const char* what;
    AppendChatMessageArgs args;
    std::string error;
  };
  // The rules sit in the schema, so SQLite's constraint text is part of the expected message. All
  // four cases use the id "m" and the append after the loop uses it again: it can only succeed if
  // none of the refused rows was stored.
  const std::vector<Case> cases = {
      {"unknown session", message("m", "missing", "user"), "Failed to append_chat_message: FOREIGN KEY constraint failed"},
      {"system role", message("m", "s", "system"),
       "Failed to append_chat_message: CHECK constraint failed: role IN ('user','assistant')"},
      {"empty role", message("m", "s", ""),
       "Failed to append_chat_message: CHECK constraint failed: role IN ('user','assistant')"},
      {"role in capitals", message("m", "s", "USER"),
       "Failed to append_chat_message: CHECK constraint failed: role IN ('user','assistant')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = append_chat_message(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(session("s").updated_at, before.updated_at);
    EXPECT_TRUE(get_chat_session_messages({"s"})->empty());
  }

  ASSERT_TRUE(append_chat_message(message("m", "s", "user")).has_value());
  const auto after_first = session("s").updated_at;
  tick();
  create_chat_session("t", std::nullopt);
  // Message ids are unique across the whole table, not per session: "m" belongs to "s", so using
  // it in "t" is refused and neither session's updated_at may move.
  auto reused_id = append_chat_message(message("m", "t", "user"));
  ASSERT_FALSE(reused_id.has_value());
  EXPECT_EQ(reused_id.error(), "Failed to append_chat_message: UNIQUE constraint failed: chat_messages.id");
  EXPECT_EQ(session("s").updated_at, after_first);
  EXPECT_EQ(session("t").updated_at, session("t").created_at);
}

// The three failures follow the steps of opening the store: finding the folder's path, creating
// the folder, and configuring the database. Each has its own message.
TEST_F(ChatStoreTest, OpenFailures) {
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(list_chat_sessions().error(), "App data directory not set");

  // The app data folder's place is taken by a file: it cannot be created.
  testing::write_text(dir_.path() / "blocked", "x");
  utils::set_app_data_dir(dir_.path() / "blocked" / "app");
  EXPECT_EQ(create_chat_session("s", std::nullopt).error().rfind("Failed to create app data dir: ", 0), 0u);

  // A store file that is no database.
  utils::reset_app_data_dir_for_tests();
  utils::set_app_data_dir(dir_.path() / "app");
  fs::create_directories(dir_.path() / "app");
  testing::write_text(dir_.path() / "app" / "ask_with_context.sqlite", std::string(4096, 'x'));
  // SQLite reads the header only at first access, so opening this file of 4096 x's succeeds and
  // the failure appears when the database is configured.
  EXPECT_EQ(list_chat_sessions().error().rfind("Failed to configure database: ", 0), 0u) << list_chat_sessions().error();
}

TEST(ChatStoreArgs, RecordsNeedEveryKeyAsAString) {
  using nlohmann::json;
  AppendChatMessageArgs append;
  // What decoding accepts: an empty content, a null for the optional mentions, and the unknown key
  // "x", which is ignored.
  EXPECT_TRUE(decode_value(json::parse(R"({"id":"m","sessionId":"s","role":"user","content":"","mentionItemsJson":null,"x":1})"), append).has_value());
  EXPECT_FALSE(append.mention_items_json.has_value());
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {R"({"sessionId":"s","role":"user","content":"c"})", "missing field `id`"},
      {R"({"id":"m","sessionId":null,"role":"user","content":"c"})", "invalid type: null, expected a string"},
      {R"({"id":"m","sessionId":"s","role":"user","content":"c","mentionItemsJson":[1]})", "invalid type: sequence, expected a string"},
      {R"("m")", "invalid type: string \"m\", expected struct AppendChatMessageArgs"},
  };
  for (const auto& c : cases) {
    AppendChatMessageArgs out;
    auto st = decode_value(json::parse(c.text), out);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error(), c.error);
  }
  GetChatSessionMessagesArgs get;
  // Numbers are refused, not converted: 5 does not become "5".
  EXPECT_EQ(decode_value(json::parse(R"({"sessionId":5})"), get).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(decode_value(json::parse(R"({})"), get).error(), "missing field `sessionId`");
  UpdateChatSessionTitleArgs title;
  EXPECT_EQ(decode_value(json::parse(R"({"sessionId":"s"})"), title).error(), "missing field `title`");
}

}  // namespace
}  // namespace papyrel::ask_context_db

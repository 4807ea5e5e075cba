// Call statistics (llm_call_stats.json) and call logs (llm_calls/).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "llm/llm_call_logs.h"
#include "llm/llm_call_stats.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/files.h"

namespace papyrel::llm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

// Points the process-wide app data folder at a temporary folder of its own. gtest builds a new
// fixture object for each test, so what a test reads back comes from its own calls, and counts can
// be compared exactly.
class AppDataFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder setting outlives a single test, so it is cleared before the new path is set,
    // whatever ran earlier in the same process.
    utils::reset_app_data_dir_for_tests();
    utils::set_app_data_dir(dir_.path());
  }
  // Leaves no folder set, so no later test can reach into this one's directory through the
  // setting.
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  fs::path stats_file() const { return dir_.path() / "llm_call_stats.json"; }
  // Reads the file anew on each call, so the checks see what was saved to disk and not a copy in
  // memory. A missing or malformed file makes the parse throw, which fails the test.
  json stats_json() const { return json::parse(testing::read_text(stats_file())); }

  TempDir dir_;
};

// Without an argument this gives an empty header set, which stands for a response without token
// information.
utils::http::Headers headers(std::vector<std::pair<std::string, std::string>> list = {}) {
  utils::http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

using LlmCallStatsTest = AppDataFixture;

// The cases share one statistics file and build on each other: entry i+1 is checked after call
// i+1, and the sums at the end cover all six. Adding or changing a case means working those sums
// out again.
TEST_F(LlmCallStatsTest, UsageRecordsTokensOutcomesBucketsAndMeta) {
  // Longer than the 120 characters that are kept, so the cut shows.
  const std::string message300(300, 'm');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint16_t status;
    std::optional<std::string> feature;
    std::string body;
    std::uint64_t body_bytes;
    // Tokens expected on the call's own entry, and also what the call adds to the overall total.
    std::uint64_t call_total;
    // Empty means that the entry must have no meta member at all, not a null one.
    std::optional<json> meta;
  };
  // In the first case 120 + 30 gives 150, since the body names no total. In the second the body
  // says 0, so the header's 1200 is used and not 7 + 3 = 10.
  const std::vector<Case> cases = {
      {"total defaults to prompt plus completion", {}, 200, "polishing",
       R"({"usage":{"prompt_tokens":120,"completion_tokens":30}})", 10, 150, json{{"bodyBytes", 10}}},
      {"a zero total falls back to the header's request tokens", {{"X-Papyrel-Request-Tokens", "1200"}}, 200, std::nullopt,
       R"({"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":0}})", 0, 1200, std::nullopt},
      {"429 keeps the first 120 characters of the message", {}, 429, "polishing",
       R"({"error":{"message":")" + message300 + R"("}})", 55, 0,
       json{{"bodyBytes", 55}, {"error", message300.substr(0, 120)}}},
      {"500 with a plain-text body has bodyBytes only", {}, 500, std::nullopt, "upstream down", 9, 0,
       json{{"bodyBytes", 9}}},
      {"a feature of spaces makes no bucket but is kept", {}, 302, "   ", "", 1, 0, json{{"bodyBytes", 1}}},
      {"usage members of other kinds count 0", {}, 200, std::nullopt,
       R"({"usage":{"prompt_tokens":1.5,"completion_tokens":-2,"total_tokens":"9"}})", 0, 0, std::nullopt},
  };
  // Running sum of the totals: 150 after the first case, 1350 after the second, then unchanged
  // because the other four add 0.
  std::uint64_t expected_total = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // The byte count is a separate argument and is recorded as given. It need not match the length
    // of the body text: the first case passes 10 with a much longer body.
    record_llm_call_usage(headers(c.headers), c.status, "m", c.feature, c.body, c.body_bytes);
    expected_total += c.call_total;
    json s = stats_json();
    // Stops the test here on a mismatch, because back() on an empty array is undefined.
    ASSERT_EQ(s["recent"].size(), i + 1);
    const json& entry = s["recent"].back();
    EXPECT_EQ(entry["tokens"], c.call_total);
    EXPECT_EQ(entry["status"], c.status);
    // A byte count of 0 with no error message leaves nothing to store, so the second and last
    // cases expect no meta.
    if (c.meta)
      EXPECT_EQ(entry["meta"], *c.meta);
    else
      EXPECT_FALSE(entry.contains("meta"));
    // The feature is compared untrimmed: the three spaces must come back as three spaces, although
    // they open no bucket.
    if (c.feature)
      EXPECT_EQ(entry["feature"], *c.feature);
    else
      EXPECT_FALSE(entry.contains("feature"));
    EXPECT_EQ(s["tokens"]["total"], expected_total);
  }
  json s = stats_json();
  EXPECT_EQ(s["totalCalls"], 6);
  // The three calls with status 200. The 302 is counted as an error along with 429 and 500, so a
  // redirect is no success here.
  EXPECT_EQ(s["successCalls"], 3);
  EXPECT_EQ(s["errorCalls"], 3);
  // 120 + 7. The last case adds nothing, as neither 1.5 nor -2 is taken as a count.
  EXPECT_EQ(s["tokens"]["prompt"], 127);
  EXPECT_EQ(s["tokens"]["completion"], 33);
  EXPECT_EQ(s["tokens"]["papyrelRequest"], 1200);
  // Two calls named this feature: the 200 with 150 tokens and the 429, which adds one error and no
  // tokens.
  EXPECT_EQ(s["byFeature"], json::parse(R"({"polishing":{"calls":2,"errors":1,"tokens":150}})"));
  // Recording usage does not fill the call-site buckets; that happens when record_llm_call_meta
  // names the site of a call.
  EXPECT_EQ(s["byCallSite"], json::object());
}

// Counts stop at the largest value a count can hold instead of wrapping round to a small one, in
// the sums, in a call's own total and in the buckets.
TEST_F(LlmCallStatsTest, CountsSaturateInsteadOfWrapping) {
  // 2^64 - 1, kept as text because it goes into both a header and a JSON body.
  const std::string max = "18446744073709551615";
  // There is no total here, so the call's own total is max + 5, which would wrap round to 4.
  const std::string body = R"({"usage":{"prompt_tokens":)" + max + R"(,"completion_tokens":5}})";
  // The second round adds the same amounts to sums already at the top, while the completion sum of
  // 5 + 5 stays exact.
  for (int i = 0; i < 2; ++i)
    record_llm_call_usage(headers({{"x-papyrel-request-tokens", max}}), 200, "m", "polishing", body, 10);
  // Each call attributes one of the two recorded calls, so the site's bucket also adds the largest
  // value twice.
  ASSERT_TRUE(record_llm_call_meta("site", std::nullopt));
  ASSERT_TRUE(record_llm_call_meta("site", std::nullopt));
  const json s = stats_json();
  const auto top = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(s["tokens"]["prompt"], top);
  EXPECT_EQ(s["tokens"]["completion"], 10u);
  EXPECT_EQ(s["tokens"]["total"], top);
  EXPECT_EQ(s["tokens"]["papyrelRequest"], top);
  EXPECT_EQ(s["recent"].back()["tokens"], top);  // prompt plus completion, held at the top
  EXPECT_EQ(s["byFeature"]["polishing"]["tokens"], top);
  EXPECT_EQ(s["byCallSite"]["site"]["tokens"], top);
  // Attributing a call does not count as a call, so the two meta records leave this at 2.
  EXPECT_EQ(s["totalCalls"], 2u);
}

// The header value is read as decimal digits with an optional leading plus. What does not fit that
// form gives 0 and no error, so a caller cannot tell a bad value from a missing one.
TEST(LlmCallStats, RequestTokensHeaderRules) {
  struct Case {
    std::string value;
    std::uint64_t tokens;
  };
  // Spaces are not trimmed, and leading zeros do not mean octal: 007 is 7. The largest 64-bit
  // value is accepted, but one more gives 0 and is not held at the top as the sums are.
  const std::vector<Case> cases = {
      {"1200", 1200}, {"+12", 12}, {"007", 7}, {" 12", 0}, {"-5", 0}, {"12a", 0}, {"", 0}, {"+", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"1\x80", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_tokens_from_header(headers({{"x-papyrel-request-tokens", c.value}})), c.tokens) << c.value;
  EXPECT_EQ(request_tokens_from_header(headers()), 0u);
}

TEST_F(LlmCallStatsTest, RecentListKeepsTheNewestFifty) {
  // The models are m0 to m50. With room for fifty entries the 51st call pushes out m0, so m1
  // becomes the oldest.
  for (int i = 0; i < 51; ++i) record_llm_call_usage(headers(), 200, "m" + std::to_string(i), std::nullopt, "", 0);
  json s = stats_json();
  ASSERT_EQ(s["recent"].size(), 50u);
  EXPECT_EQ(s["recent"][0]["model"], "m1");
  // The limit applies to the list alone; the counters still include calls whose entries were
  // dropped.
  EXPECT_EQ(s["totalCalls"], 51);

  // A file that holds 80 entries is read as it is and cut at the next recorded call.
  LlmCallStats many = load_llm_call_stats();
  // Fills the list from 50 up to 80 entries with copies of the newest one.
  many.recent.resize(80, many.recent.back());
  // Saving does not shorten the list. The cut belongs to recording, so a load and save alone loses
  // no entries.
  ASSERT_TRUE(save_llm_call_stats(many).has_value());
  EXPECT_EQ(load_llm_call_stats().recent.size(), 80u);
  // This makes 81 entries for a moment; the oldest 31 go and the new one stays at the end.
  record_llm_call_usage(headers(), 200, "last", std::nullopt, "", 0);
  EXPECT_EQ(stats_json()["recent"].size(), 50u);
  EXPECT_EQ(stats_json()["recent"].back()["model"], "last");
}

TEST(LlmCallStats, StrictReaderRules) {
  // The text that the refused cases start from. It also carries what the reader must put up with:
  // a schema version other than 1, a bucket name given twice, null for optional members and an
  // unknown member named extra.
  const std::string valid = R"({"schemaVersion":7,"sessionStartedAt":"s","lastUpdatedAt":"u","totalCalls":1,
    "successCalls":1,"errorCalls":0,"tokens":{"prompt":1,"completion":2,"total":3,"papyrelRequest":0},
    "byFeature":{"a":{"calls":1,"errors":0,"tokens":3},"a":{"calls":9,"errors":0,"tokens":9}},"byCallSite":{},
    "recent":[{"ts":"t","callSite":null,"model":"m","status":200,"tokens":3,"meta":null,"extra":1}]})";
  auto ok = parse_llm_call_stats(valid);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The version is kept as read and is not a reason to refuse the file.
  EXPECT_EQ(ok->schema_version, 7u);
  EXPECT_EQ(ok->by_feature.at("a").calls, 9u);  // a repeated bucket name: the last one counts
  EXPECT_FALSE(ok->recent[0].call_site.has_value());
  EXPECT_FALSE(ok->recent[0].meta.has_value());

  // Changes the first match of a piece of the valid text, so each case differs in one place. If
  // the piece is not found, replace throws, so a case cannot pass by leaving the text unchanged.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
  };
  // Repeats are judged by where they stand: a bucket name may come twice, but a fixed member of
  // the record or of a bucket may not. The status 70000 is refused because it does not fit in 16
  // bits.
  const std::vector<Case> refused = {
      {"missing papyrelRequest", replaced(R"(,"papyrelRequest":0)", "")},
      {"status above 65535", replaced(R"("status":200)", R"("status":70000)")},
      {"negative count", replaced(R"("totalCalls":1)", R"("totalCalls":-1)")},
      {"count as text", replaced(R"("totalCalls":1)", R"("totalCalls":"1")")},
      {"repeated record member", replaced(R"("totalCalls":1)", R"("totalCalls":1,"totalCalls":2)")},
      {"repeated bucket member", replaced(R"({"calls":1,)", R"({"calls":1,"calls":1,)")},
      {"missing model", replaced(R"("model":"m",)", "")},
      {"not JSON", "{"},
      {"not UTF-8", replaced(R"("s")", "\"\xff\"")},
  };
  for (const auto& c : refused) EXPECT_FALSE(parse_llm_call_stats(c.text).has_value()) << c.what;
}

TEST_F(LlmCallStatsTest, UnreadableFileStartsNewStatisticsAndKeptVersionIsWrittenBack) {
  // Lacks most of the required members, so the strict reader refuses it and the next call starts
  // from zero: the count becomes 1, not 6, and the version 1, not 7.
  testing::write_text(stats_file(), R"({"schemaVersion":7,"totalCalls":5})");
  record_llm_call_usage(headers(), 200, "m", std::nullopt, "", 0);
  json s = stats_json();
  EXPECT_EQ(s["schemaVersion"], 1);
  EXPECT_EQ(s["totalCalls"], 1);

  LlmCallStats v7 = load_llm_call_stats();
  // This time the file is complete apart from its unusual version, so recording must carry on from
  // it and keep the 7.
  v7.schema_version = 7;
  ASSERT_TRUE(save_llm_call_stats(v7).has_value());
  record_llm_call_usage(headers(), 200, "m", std::nullopt, "", 0);
  EXPECT_EQ(stats_json()["schemaVersion"], 7);
  // Two shows that the earlier call was read back, where a fresh start would give 1.
  EXPECT_EQ(stats_json()["totalCalls"], 2);
}

// Works on the raw text, because a parsed json object sorts its keys and would hide the order in
// which they were written.
TEST_F(LlmCallStatsTest, FileIsPrettyJsonInItsFixedMemberOrder) {
  record_llm_call_usage(headers(), 200, "m", "polishing", "", 3);
  const std::string text = testing::read_text(stats_file());
  EXPECT_NE(text.back(), '\n');
  // Searching backwards from position 0 can match at the very start alone, so this tests a prefix.
  EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"sessionStartedAt\": ", 0), 0u) << text;
  std::vector<std::string> order = {"schemaVersion", "sessionStartedAt", "lastUpdatedAt", "totalCalls", "successCalls",
                                    "errorCalls", "tokens", "byFeature", "byCallSite", "recent"};
  std::size_t last = 0;
  for (const auto& key : order) {
    // A line break and exactly two spaces match top-level members only. Names such as tokens also
    // occur deeper in the file, but with more indentation.
    auto at = text.find("\n  \"" + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    // The first match is at position 1, right after the opening brace, so starting last at 0 works
    // for the first key too.
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_NE(text.find("\"byCallSite\": {},"), std::string::npos);
}

TEST_F(LlmCallStatsTest, SaveReplacesTheFileInsteadOfRewritingItInPlace) {
  // An interrupted in-place write would leave a truncated file that reads as "no statistics";
  // replacing through a renamed sibling leaves either the old or the new file. A hard link to the
  // old file shows which happened: it keeps the old content only when the file was replaced.
  record_llm_call_usage(headers(), 200, "m", std::nullopt, "", 0);
  const fs::path old_link = dir_.path() / "old_stats_link.json";
  // A hard link has to be on the same file system as its target, so it is made in the same folder.
  ASSERT_EQ(::link(stats_file().c_str(), old_link.c_str()), 0);
  const std::string before = testing::read_text(old_link);
  record_llm_call_usage(headers(), 200, "m", std::nullopt, "", 0);
  // Writing in place would change the content seen through the link as well, since both names
  // would still refer to one file.
  EXPECT_EQ(testing::read_text(old_link), before);
  EXPECT_EQ(stats_json()["totalCalls"], 2);
  // The renamed sibling must be gone after a successful save.
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();
}

TEST_F(LlmCallStatsTest, CallMetaAttributesTheNewestUnattributedCall) {
  // A site of spaces is empty after trimming. It is refused before anything is written, so no file
  // may exist afterwards.
  EXPECT_EQ(record_llm_call_meta("   ", std::nullopt).error(), "call_site must not be empty");
  EXPECT_FALSE(fs::exists(stats_file()));

  // On an empty list an entry with status 0 is made.
  ASSERT_TRUE(record_llm_call_meta(" chat ", std::string(R"({"k":1})")).has_value());
  json s = stats_json();
  ASSERT_EQ(s["recent"].size(), 1u);
  // The site is stored trimmed.
  EXPECT_EQ(s["recent"][0]["callSite"], "chat");
  EXPECT_EQ(s["recent"][0]["status"], 0);
  EXPECT_EQ(s["recent"][0]["meta"], json::parse(R"({"k":1})"));
  // The entry made for the empty list stands for no recorded call, so the counters stay at 0.
  EXPECT_EQ(s["totalCalls"], 0);

  // The list is now chat, a, b, with the last two unattributed. The next meta goes to b at index 2
  // and the one after it to a at index 1.
  record_llm_call_usage(headers(), 200, "a", std::nullopt, R"({"usage":{"total_tokens":10}})", 4);
  record_llm_call_usage(headers(), 200, "b", std::nullopt, R"({"usage":{"total_tokens":20}})", 4);
  // Not JSON: attributed, meta left as it was.
  ASSERT_TRUE(record_llm_call_meta("ask", std::string("not json")).has_value());
  s = stats_json();
  EXPECT_EQ(s["recent"][2]["callSite"], "ask");
  EXPECT_EQ(s["recent"][2]["meta"], json::parse(R"({"bodyBytes":4})"));
  EXPECT_EQ(s["byCallSite"]["ask"], json::parse(R"({"calls":1,"errors":0,"tokens":20})"));
  // "null" is stored as a JSON null and reads back as no meta.
  ASSERT_TRUE(record_llm_call_meta("ask", std::string("null")).has_value());
  s = stats_json();
  EXPECT_EQ(s["recent"][1]["callSite"], "ask");
  EXPECT_TRUE(s["recent"][1]["meta"].is_null());
  EXPECT_FALSE(load_llm_call_stats().recent[1].meta.has_value());
  // 20 from call b plus 10 from call a.
  EXPECT_EQ(s["byCallSite"]["ask"]["tokens"], 30);
  // All attributed: the newest is attributed again and counted twice.
  ASSERT_TRUE(record_llm_call_meta("other", std::nullopt).has_value());
  s = stats_json();
  // The entry's site is overwritten, but the ask bucket keeps the call it had already counted.
  // Bucket sums can therefore exceed the number of calls.
  EXPECT_EQ(s["recent"][2]["callSite"], "other");
  EXPECT_EQ(s["byCallSite"]["other"]["tokens"], 20);
  EXPECT_EQ(s["byCallSite"]["ask"]["calls"], 2);
  // Object members of a meta are written in ascending key order.
  ASSERT_TRUE(record_llm_call_meta("other", std::string(R"({"z":1,"a":2})")).has_value());
  // The eight spaces are the depth of a meta member: two for the list, four for the entry, six for
  // its members and eight inside meta.
  EXPECT_NE(testing::read_text(stats_file()).find("\"a\": 2,\n        \"z\": 1"), std::string::npos);
}

TEST(LlmCallStats, TimestampsAreUtcWithOffsetAndShortestFraction) {
  // Allows no fraction or one of 3, 6 or 9 digits, and requires the offset to be written as
  // +00:00, not as Z.
  const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  // The length of the fraction depends on the moment, so several samples are taken.
  for (int i = 0; i < 20; ++i) {
    const std::string ts = rfc3339_utc_now();
    EXPECT_TRUE(std::regex_match(ts, shape)) << ts;
    auto dot = ts.find('.');
    if (dot != std::string::npos) {
      // The digits between the dot and the plus. With the dot at 19 and the plus at 23 the length
      // is 23 - 19 - 1 = 3.
      const std::string fraction = ts.substr(dot + 1, ts.find('+') - dot - 1);
      EXPECT_NE(fraction.substr(fraction.size() - 3), "000") << ts;  // no needless group of zeros
    }
  }
}

// Runs without the fixture, as that would set a folder. Recording usage passes quietly, while
// recording meta reports the missing folder to its caller.
TEST(LlmCallStats, WithoutAppDataFolderNothingIsRecorded) {
  utils::reset_app_data_dir_for_tests();
  record_llm_call_usage(headers(), 200, "m", std::nullopt, "", 0);  // no crash, no error
  EXPECT_EQ(record_llm_call_meta("chat", std::nullopt).error(), "App data directory not set");
  // Loading without a folder gives empty statistics and does not fail.
  EXPECT_EQ(load_llm_call_stats().total_calls, 0u);
}

// ---------------------------------------------------------------------------------------------

using LlmCallLogTest = AppDataFixture;

// Characters other than ASCII letters, digits and the underscore become one underscore each. This
// goes by character, not by byte: three Greek letters of two bytes each give three underscores.
// Different sites can therefore share a folder, as a-b and a_b do.
TEST(LlmCallLog, CallSiteFolderNames) {
  struct Case {
    std::string site, folder;
  };
  const std::vector<Case> cases = {
      {"chat/ask-1", "chat_ask_1"}, {"ask.with.context", "ask_with_context"}, {"αβγ", "___"},
      {"a-b", "a_b"},              {"a_b", "a_b"},                           {" ", "_"},
      {"Mixed9", "Mixed9"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_call_site(c.site), c.folder) << c.site;
}

TEST_F(LlmCallLogTest, AppendsOneEntryPerCallToTheDayFile) {
  // Three spellings of a site that map to the same folder name, so all three entries must land in
  // one file.
  auto first = write_llm_call_log("chat/ask-1", "{\"a\":1}\n\n  ");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = write_llm_call_log("chat_ask-1", "");
  ASSERT_TRUE(second.has_value());
  auto third = write_llm_call_log("chat_ask_1", "line1\nline2 \t");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *third);

  std::time_t now = std::time(nullptr);
  // The file name uses the local calendar day, unlike the UTC timestamps of the statistics.
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  const fs::path expected = dir_.path() / "llm_calls" / "chat_ask_1" / (std::string(date) + ".json");
  EXPECT_EQ(fs::path(*first), expected);
  // White space at the end of an entry is cut and one line break added; breaks inside it stay. The
  // empty second entry is therefore a blank line, and the third takes two lines.
  EXPECT_EQ(testing::read_text(expected), "{\"a\":1}\n\nline1\nline2\n");

  EXPECT_EQ(write_llm_call_log("", "x").error(), "call_site must not be empty");

  // Values under these two keys are masked whole, including the word Bearer, at different depths
  // of the entry. The keys and the rest of the structure remain.
  auto secret = write_llm_call_log("keys", R"({"headers":{"Authorization":"Bearer sk-1"},"body":{"api_key":"sk-2"}})");
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(testing::read_text(*secret), R"({"headers":{"Authorization":"***"},"body":{"api_key":"***"}})" "\n");
}

// Runs `body` in `n` child processes at once (two windows of the program, and more); each child's
// exit status is whether its body succeeded.
void in_processes(int n, const std::function<bool(int)>& body) {
  // All children are started before the first wait, so that their work overlaps.
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Leaves at once with _exit, so the child does not return into the test, run exit handlers or
    // flush output buffers copied from the parent. The exit status is how its result reaches the
    // parent.
    if (child == 0) ::_exit(body(i) ? 0 : 1);
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status has a meaning only after a normal exit, so that is checked first; a child
    // killed by a signal counts as failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(LlmCallStatsTest, ProcessesCountingAtOnceLoseNoCall) {
  constexpr int kProcesses = 3;
  constexpr int kCalls = 30;
  // Recording reads the file, adds to it and writes it back. If two processes did this from the
  // same starting state, one call would vanish and the total would fall below 3 * 30 = 90.
  in_processes(kProcesses, [](int) {
    for (int k = 0; k < kCalls; ++k)
      record_llm_call_usage(headers(), 200, "m", "feature", R"({"usage":{"total_tokens":2}})", 0);
    return true;
  });
  EXPECT_EQ(stats_json()["totalCalls"], kProcesses * kCalls);
  EXPECT_EQ(stats_json()["tokens"]["total"], 2 * kProcesses * kCalls);
}

// Entries far larger than a stream buffer, appended by several processes at once: each stays one
// whole line.
TEST_F(LlmCallLogTest, ProcessesAppendingAtOnceNeverInterleaveInsideAnEntry) {
  constexpr int kProcesses = 3;
  constexpr int kEntries = 20;
  constexpr std::size_t kEntryBytes = 200000;
  in_processes(kProcesses, [](int p) {
    // Each process writes one letter of its own (a, b or c), so a line holding two different
    // letters proves that entries were mixed.
    const std::string entry(kEntryBytes, static_cast<char>('a' + p));
    for (int k = 0; k < kEntries; ++k)
      if (!write_llm_call_log("chat", entry)) return false;
    return true;
  });
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  std::istringstream lines(testing::read_text(dir_.path() / "llm_calls" / "chat" / (std::string(date) + ".json")));
  int count = 0;
  // Counting in the loop header means that only lines actually read are counted.
  for (std::string line; std::getline(lines, line); ++count) {
    // The assertion also guarantees a line that is not empty before front() is used below.
    ASSERT_EQ(line.size(), kEntryBytes) << "entry " << count;
    EXPECT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "entry " << count << " is mixed";
  }
  EXPECT_EQ(count, kProcesses * kEntries);
}

// The call site is valid here, so the error can come from the missing folder alone.
TEST(LlmCallLog, NeedsTheAppDataFolder) {
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(write_llm_call_log("chat", "x").error(), "App data directory not set");
}

}  // namespace
}  // namespace papyrel::llm

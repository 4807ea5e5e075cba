// Feedback: the gathered logs and usage summary, the request body built from the input, and the
// exchange with a fake feedback endpoint on 127.0.0.1.
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "feedback/feedback_logs.h"
#include "feedback/feedback_submit.h"
#include "kernel/abort_registry.h"
#include "support/fake_pdf_server.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"
#include "utils/json_decode.h"

namespace papyrel::feedback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakePdfServer;
using testing::FakeReply;
using testing::json_reply;
using testing::TempDir;
using testing::write_text;

// Matches a time stamped on this side, where UTC is written as the offset +00:00. A time ending in
// Z, as the fake endpoint sends in some replies, does not match, so such an echoed time would not
// pass for a fresh one.
const std::regex kRfc3339Utc(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00$)");

// The app data directory is process-wide state, so each test points it at a temporary folder of
// its own and clears it afterwards. Tests on this fixture therefore cannot run side by side in one
// process.
class FeedbackLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    utils::reset_app_data_dir_for_tests();
    utils::set_app_data_dir(dir_.path());
  }
  void TearDown() override { utils::reset_app_data_dir_for_tests(); }
  // Builds the path without creating the folder. The case without a logs folder and the test that
  // puts a plain file at this path both rely on that.
  fs::path logs() const { return dir_.path() / "logs"; }
  TempDir dir_;
};

TEST_F(FeedbackLogsTest, LogFilesInNameOrderWithTheirTails) {
  // 600000 bytes in all: 4 for HEAD, 599992 of x and 4 for TAIL. The last 512 KiB (524288 bytes)
  // start at offset 75712, so the expected tail has lost HEAD and still ends in TAIL.
  const std::string big = "HEAD" + std::string(600000 - 8, 'x') + "TAIL";
  const std::string exact(kFeedbackLogTailBytes, 'e');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name -> content; a name ending "/" is a folder
    std::string log_file;
    std::vector<std::string> log_files;
  };
  // Names compare as bytes and the extension is case sensitive: Z.log (0x5A) comes before a.log
  // (0x61), and app.LOG is passed over. old.log/ fits by name but is a folder, so it must be left
  // out too. log_file is the first tail that is not empty, while log_files keeps an empty one in
  // its place.
  const std::vector<Case> cases = {
      {"no logs folder", {}, "", {}},
      {"only .log files, by the bytes of their names",
       {{"b.log", "bee"}, {"a.log", "ay"}, {"c.txt", "no"}, {"Z.log", "zed"}, {"app.LOG", "no"}, {"old.log/", ""}},
       "zed",
       {"zed", "ay", "bee"}},
      {"an empty first file gives way for log_file but stays in the list", {{"a.log", ""}, {"b.log", "bee"}}, "bee",
       {"", "bee"}},
      {"a large file gives its last 512 KiB; one of exactly that size is whole",
       {{"app.log", big}, {"exact.log", exact}},
       big.substr(big.size() - kFeedbackLogTailBytes),
       {big.substr(big.size() - kFeedbackLogTailBytes), exact}},
      {"invalid UTF-8 is replaced", {{"app.log", "ok \xFF end"}}, "ok \xEF\xBF\xBD end", {"ok \xEF\xBF\xBD end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, files of the previous case would be listed as well.
    fs::remove_all(logs());
    // With no files the folder stays missing, which has to count as success with empty results and
    // not as an error.
    if (!c.files.empty()) fs::create_directories(logs());
    for (const auto& [name, content] : c.files) {
      if (name.back() == '/') {
        fs::create_directories(logs() / name);
      } else {
        write_text(logs() / name, content);
      }
    }
    auto got = get_feedback_logs();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->log_file, c.log_file);
    EXPECT_EQ(got->log_files, c.log_files);
    EXPECT_EQ(got->logs_dir, logs().string());
    EXPECT_EQ(got->llm_calls_dir, (dir_.path() / "llm_calls").string());
    // The list form carries a single entry equal to llm_call_info, so the two fields have to be
    // filled together.
    ASSERT_EQ(got->llm_call_infos.size(), 1u);
    EXPECT_EQ(got->llm_call_infos[0], got->llm_call_info);
  }
  // ordered_json keeps the order of insertion. A plain json would sort the keys and hide a change
  // in the order of the record's fields.
  ordered_json j = *get_feedback_logs();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"log_file", "log_files", "llm_call_info", "llm_call_infos", "logs_dir",
                                            "llm_calls_dir"}));
}

TEST_F(FeedbackLogsTest, Failures) {
  // A plain file where the folder should be makes the listing fail, unlike a missing folder, which
  // gives empty results.
  write_text(logs(), "a file named logs");
  // rfind with start position 0 can match only at the front, so this is a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(get_feedback_logs().error().rfind("Failed to read logs dir: ", 0), 0u);
  utils::reset_app_data_dir_for_tests();
  EXPECT_EQ(get_feedback_logs().error(), "App data directory not set");
}

TEST(LlmUsageSummary, NewStatisticsAndRecentCalls) {
  llm::LlmCallStats fresh = llm::new_llm_call_stats();
  const std::string empty = llm_usage_summary(fresh);
  const std::string rule(60, '=');
  // The two times are taken from the record because they depend on when the test runs; the
  // remaining text is fixed, down to the blank lines.
  const std::string expected_head = rule + "\nLLM usage summary\n" + rule + "\nSession started: " +
                                    fresh.session_started_at + "\nLast updated:    " + fresh.last_updated_at +
                                    "\nTotal HTTP calls: 0 (success 0, error 0)\n"
                                    "Tokens — prompt: 0, completion: 0, total: 0, papyrel-request header: 0\n\n"
                                    "By feature:\n  (none)\n\nBy call site (logical):\n  (none)\n\n"
                                    "Recent calls (last 0, compact):\n\nFull JSON:\n";
  EXPECT_EQ(empty, expected_head + llm::llm_call_stats_to_json(fresh));

  llm::LlmCallStats s = fresh;
  s.total_calls = 12;
  s.success_calls = 11;
  s.error_calls = 1;
  // The three values print as calls, errors and tokens, so {3, 1, 40} becomes "calls: 3, errors:
  // 1, tokens: 40". The line for a call site leaves the errors out: {2, 1, 5} shows just calls 2
  // and tokens 5.
  s.by_feature["polishing"] = {3, 1, 40};
  s.by_feature["autocomplete"] = {9, 0, 7};
  s.by_call_site["ask"] = {2, 1, 5};
  // Ten entries cover the padded index on both sides of the step to two digits, [09] and [10].
  // Only the first has a call site, a feature and meta; the others show a dash for the two names
  // and no meta at all.
  for (int i = 1; i <= 10; ++i) {
    llm::RecentCall r;
    r.ts = "t" + std::to_string(i);
    r.model = "m";
    r.status = 200;
    r.tokens = static_cast<std::uint64_t>(i);
    if (i == 1) {
      r.call_site = "ask";
      r.feature = "polishing";
      r.meta = json{{"b", 1}, {"a", "x y"}};
    }
    s.recent.push_back(r);
  }
  const std::string text = llm_usage_summary(s);
  // Each text begins with a line feed, which ties it to the start of a line. The first spans two
  // lines to fix their order: autocomplete precedes polishing although polishing was inserted
  // first. The last runs on into "Full JSON:", so no further entry can follow the tenth.
  for (const char* line : {"\n  autocomplete — calls: 9, errors: 0, tokens: 7\n  polishing — calls: 3, errors: 1, tokens: 40\n",
                           "\n  ask — calls: 2, tokens: 5\n",
                           "\nRecent calls (last 10, compact):\n",
                           "\n  [01] t1 status=200 tokens=1 site=ask feature=polishing model=m meta={\"a\":\"x y\",\"b\":1}\n",
                           "\n  [09] t9 status=200 tokens=9 site=- feature=- model=m\n",
                           "\n  [10] t10 status=200 tokens=10 site=- feature=- model=m\n\nFull JSON:\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.back(), '}');  // no line feed after the JSON
}

// A failed decode is reported and yields a default record, so the calling test goes on without
// reading the value of a failed result.
SubmitFeedbackInput input_from(const json& j) {
  auto decoded = utils::decode_as<SubmitFeedbackInput>(j);
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : SubmitFeedbackInput{};
}

TEST(FeedbackPayload, InputIsCheckedAndTidied) {
  std::string lines25;
  // The CRLF line ends check that a carriage return does not keep a line from being parsed as a
  // record.
  for (int i = 1; i <= 25; ++i) lines25 += "{\"n\":" + std::to_string(i) + "}\r\n";
  ordered_json last20 = ordered_json::array();
  // 25 records less the 20 kept drops numbers 1 to 5, so 6 to 25 remain, in their original order.
  for (int i = 6; i <= 25; ++i) last20.push_back({{"n", i}});
  struct Case {
    const char* what;
    json input;
    std::optional<std::string> error;
    ordered_json payload;  // in the order the body must have
  };
  // Trimming differs by field: logFile " raw log " goes out untouched, while entries of logFiles
  // are trimmed and blank ones dropped. One string of llmCallInfosJson may hold a single record
  // spread over several lines or one record per line. A string with the lines {"ok":1}, not json,
  // a blank one and [2] thus gives two records, {"ok":1} and [2].
  const std::vector<Case> cases = {
      {"blank address reported first", {{"url", " "}, {"description", " "}}, "Feedback API URL is empty", nullptr},
      {"blank description", {{"url", "http://x"}, {"description", " \n "}}, "Description is required", nullptr},
      {"description and e-mail trimmed, blank parts left out",
       {{"url", " http://x "}, {"description", "  Hello  "}, {"email", "   "}, {"screenshots", json::array()},
        {"logFile", "  "}, {"logFiles", {" ", "\n"}}, {"llmCallInfoJson", nullptr}, {"llmCallInfosJson", nullptr}},
       std::nullopt,
       {{"description", "Hello"}}},
      {"every attachment in its place, keys in a fixed order",
       {{"llmCallInfosJson", {"{\n  \"pretty\": true\n}"}}, {"logFiles", {"  a  ", "", "b"}},
        {"llmCallInfoJson", " {\"call\":1} "}, {"logFile", " raw log "}, {"screenshots", {"data:image/png;base64,AA"}},
        {"email", " me@example.org "}, {"description", "d"}, {"url", "http://x"}, {"extra", 1}},
       std::nullopt,
       {{"description", "d"}, {"email", "me@example.org"}, {"screenshots", {"data:image/png;base64,AA"}},
        {"logFile", " raw log "}, {"llmCallInfo", {{"call", 1}}}, {"logFiles", {"a", "b"}},
        {"llmCallInfos", {{{"pretty", true}}}}}},
      {"unparsable attachments are dropped silently",
       {{"url", "http://x"}, {"description", "d"}, {"llmCallInfoJson", "not json"},
        {"llmCallInfosJson", {"{\"ok\":1}\nnot json\n  \n[2]", "nothing"}}},
       std::nullopt,
       {{"description", "d"}, {"llmCallInfos", {{{"ok", 1}}, {2}}}}},
      {"25 records one per line keep the last 20",
       {{"url", "http://x"}, {"description", "d"}, {"llmCallInfosJson", {lines25}}},
       std::nullopt,
       {{"description", "d"}, {"llmCallInfos", last20}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = prepare_feedback(input_from(c.input));
    if (c.error) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->url, "http://x");
    // Comparing the serialized text checks the key order too. The input is a plain json, which
    // sorts its keys, so the order seen here comes from the payload code and not from the caller.
    EXPECT_EQ(kernel::feedback_body_text(prepared->payload), c.payload.dump());
  }
}

TEST(FeedbackPayload, DiagnosticsShowSizesNeverTexts) {
  std::string lines25;
  // 25 records are more than the 20 kept, so the notice about the cut is written as well.
  for (int i = 0; i < 25; ++i) lines25 += "{}\n";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(prepare_feedback(input_from(
      {{"url", "http://x"}, {"description", "secret words"}, {"logFile", "private log"}, {"llmCallInfosJson", {lines25}}})));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The sizes are 12 for "secret words" and 11 for "private log". llm_call_infos_json counts the
  // strings passed in, here one, and not the 25 records inside it.
  EXPECT_NE(err.find("[feedback] 入参: description_len=12, email=0, log_file=11, log_files=0, llm_call_info_json=0, "
                     "llm_call_infos_json=1\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[feedback] llm_call_infos 超过 25 份，已截断为最近 20 份\n"), std::string::npos) << err;
  // This line is written while the request is being prepared; the test sends nothing.
  EXPECT_NE(err.find("[feedback] POST http://x (description len=12)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret words"), std::string::npos);
  EXPECT_EQ(err.find("private log"), std::string::npos);
}

// For screenshots an explicit null differs from a missing key and is refused. llmCallInfoJson and
// llmCallInfosJson do accept null, as the payload cases show.
TEST(FeedbackPayload, InputRecordRules) {
  for (const auto& [input, message] : std::vector<std::pair<json, std::string>>{
           {{{"description", "d"}}, "missing field `url`"},
           {{{"url", "u"}}, "missing field `description`"},
           {{{"url", "u"}, {"description", "d"}, {"screenshots", nullptr}}, "invalid type: null, expected a sequence"},
           {{{"url", 5}, {"description", "d"}}, "invalid type: integer `5`, expected a string"},
       }) {
    SubmitFeedbackInput out;
    auto st = decode_value(input, out);
    ASSERT_FALSE(st) << input.dump();
    EXPECT_EQ(st.error(), message);
  }
}

TEST(FeedbackSubmit, EndpointAnswersAndTheirMeaning) {
  FakePdfServer server;
  // Longer than the 200 bytes of a page that go into the error text, so the cut is visible.
  const std::string page(300, 'p');
  struct Case {
    const char* what;
    FakeReply reply;
    std::optional<std::string> error;  // else the id
    std::optional<std::string> created_at;  // nullopt: the current time
  };
  auto reply = [](int status, std::string body, std::string type = "application/json") {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  };
  // The body opens a string that is never closed, so the JSON cannot become complete and the size
  // limit has to end the reading.
  auto endless = [](int status) { return testing::endless_json_reply(status, "{\"id\":\""); };
  // With no announced length the end of the body is known only from the closing connection, so a
  // cut reply looks like a whole one until its JSON is examined. The cut case sends
  // {"id":"f1","crea, the 16 bytes named in its error.
  auto without_length = [&](std::string body) {
    FakeReply r = reply(201, std::move(body));
    r.announce_length = false;
    return r;
  };
  const std::vector<Case> cases = {
      {"201 with id and time", reply(201, R"({"id":"f1","createdAt":"2025-03-01T10:00:00Z"})"), std::nullopt,
       "2025-03-01T10:00:00Z"},
      {"201 with the id only: the time is now", reply(201, R"({"id":"f1"})"), std::nullopt, std::nullopt},
      {"an id that is no string gives the empty id", reply(200, R"({"id":7})"), std::nullopt, std::nullopt},
      {"2xx that is not JSON", reply(200, "<html>", "text/html"), "Invalid JSON response: ", std::nullopt},
      {"400 with an error text", reply(400, R"({"error":"bad input"})"), "bad input", std::nullopt},
      {"500 with an error text", reply(500, R"({"error":"server exploded"})"), "server exploded", std::nullopt},
      {"502 with a page", reply(502, page, "text/html"), "HTTP 502 " + page.substr(0, 200), std::nullopt},
      {"500 whose error is no string", reply(500, R"({"error":{"code":1}})"), R"(HTTP 500 {"error":{"code":1}})",
       std::nullopt},
      {"a reply that never ends", endless(201), "Read response: the reply exceeds the 1 MiB limit for a feedback reply",
       std::nullopt},
      {"an error page that never ends", endless(502), "Read response: the reply exceeds the 1 MiB limit for an error body",
       std::nullopt},
      {"a reply without a length, whole", without_length(R"({"id":"f1","createdAt":"2025-03-01T10:00:00Z"})"),
       std::nullopt, "2025-03-01T10:00:00Z"},
      {"a reply without a length, cut inside its JSON", without_length(R"({"id":"f1","crea)"),
       "Read response: the connection closed after 16 bytes, in the middle of the JSON reply", std::nullopt},
  };
  kernel::FeedbackPayload payload;
  payload.description = "It broke";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    // A path of its own for each case keeps the replies apart on the one shared server.
    const std::string path = "/api/feedback/" + std::to_string(i);
    server.route(path, c.reply);
    auto got = submit_feedback("http://127.0.0.1:" + std::to_string(server.port()) + path, payload);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().rfind(*c.error, 0), 0u) << got.error();
      // An expected error that ends in a space is just a prefix, used where the parser's own
      // wording follows. Any other has to match in full, which also proves that the 300 byte page
      // is cut after 200.
      if (c.error->back() != ' ') {
        EXPECT_EQ(got.error(), *c.error);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    // The expected id is read off the reply itself: "f1" where the body contains it, otherwise
    // empty, as for the numeric id 7.
    EXPECT_EQ(got->id, c.reply.body.find("\"f1\"") != std::string::npos ? "f1" : "");
    if (c.created_at) {
      EXPECT_EQ(got->created_at, *c.created_at);
    } else {
      EXPECT_TRUE(std::regex_match(got->created_at, kRfc3339Utc)) << got->created_at;
    }
  }
  // Every request was a JSON POST of the payload, with no header of ours beyond the content type.
  const auto requests = server.requests();
  // Equal counts mean one request per case: neither the 500 and 502 answers nor the broken replies
  // are tried again.
  ASSERT_EQ(requests.size(), cases.size());
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"description":"It broke"})");
    EXPECT_NE(r.head.find("Content-Type: application/json\r\n"), std::string::npos);
  }
}

TEST(FeedbackSubmit, AddressesThatCannotBeReached) {
  FakePdfServer server;
  kernel::FeedbackPayload payload;
  payload.description = "d";
  // The server is running at this address, so a count of zero afterwards shows that the missing
  // scheme was the cause and not an unreachable host.
  auto no_scheme = submit_feedback("127.0.0.1:" + std::to_string(server.port()) + "/api/feedback", payload);
  ASSERT_FALSE(no_scheme);
  EXPECT_EQ(no_scheme.error().rfind("Request failed: ", 0), 0u) << no_scheme.error();
  EXPECT_EQ(server.request_count(), 0u);  // refused before any traffic

  auto ftp = submit_feedback("ftp://127.0.0.1/x", payload);
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().rfind("Request failed: ", 0), 0u) << ftp.error();

  // Relies on nothing listening on port 1 of the loopback address.
  auto closed = submit_feedback("http://127.0.0.1:1/api/feedback", payload);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().rfind("Request failed: ", 0), 0u) << closed.error();
}

TEST(FeedbackSubmit, CommandChecksBeforeSending) {
  FakePdfServer server;
  SubmitFeedbackInput input;
  input.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/feedback";
  input.description = "   ";
  // The server has no route yet; a blank description has to be refused before one is needed.
  EXPECT_EQ(submit_feedback_via_backend(input).error(), "Description is required");
  EXPECT_EQ(server.request_count(), 0u);
  server.route("/api/feedback", json_reply(R"({"id":"fb-9","createdAt":"2025-01-01T00:00:00+00:00"})"));
  input.description = "  Crash on export  ";
  auto got = submit_feedback_via_backend(input);
  ASSERT_TRUE(got) << got.error();
  // The endpoint's createdAt comes out as created_at in the record handed to the caller.
  EXPECT_EQ(ordered_json(*got).dump(), R"({"id":"fb-9","created_at":"2025-01-01T00:00:00+00:00"})");
  EXPECT_EQ(server.requests().back().body, R"({"description":"Crash on export"})");
}

// A submission to an endpoint that never answers ends when the front end aborts it by its request
// id, answering "REQUEST_ABORTED", instead of waiting the endpoint's whole minute.
TEST(FeedbackSubmit, ASubmissionWaitingOnASilentEndpointStopsOnAbort) {
  FakePdfServer server;
  FakeReply silent = json_reply(R"({"id":"late"})");
  // Twice the 30 seconds allowed below, so a result within that time cannot be the endpoint's late
  // answer.
  silent.head_delay = std::chrono::seconds(60);
  server.route("/api/feedback", silent);
  SubmitFeedbackInput input;
  input.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/feedback";
  input.description = "Crash on export";
  // The async policy forces a thread of its own. A deferred call would not start until get(), and
  // no request would arrive to be aborted.
  auto running = std::async(std::launch::async, [&] { return submit_feedback_via_backend(input, "feedback-1"); });
  // Waits up to 10 seconds (1000 times 10 ms) for the request to arrive, so that the abort hits a
  // submission already waiting for its answer and not one still to be sent.
  for (int wait = 0; wait < 1000 && server.request_count() == 0; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.request_count(), 1u);
  kernel::abort_llm_requests(std::string("feedback-1"));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto got = running.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "REQUEST_ABORTED");
  EXPECT_EQ(got.error().code, ErrorCode::cancelled);
}

}  // namespace
}  // namespace papyrel::feedback

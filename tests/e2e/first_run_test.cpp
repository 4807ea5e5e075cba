// The first run of the real program on an empty app-data folder with the resources the build
// ships: the template libraries are handed over, imported and searched, the demo document is
// there with its picture, later starts change nothing, and a user who deleted every library does
// not get the templates back. Then feedback: gathered logs and a report sent to a fake endpoint.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_pdf_server.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/encoding.h"
#include "utils/image.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// The order matters: it is compared as a JSON array with the library list, the selection and the
// pending imports, and the key of the recommended cache joins the names in the same order.
const std::vector<std::string> kTemplateLibraries = {"template-getting-started", "template-methods"};

// Points the program at the resources folder of this build in place of whatever ServeOptions holds
// by default.
ServeOptions with_shipped_templates(const fs::path& app) {
  ServeOptions o{app};
  o.resources = fs::path(PAPYREL_BUILD_RESOURCES_DIR);
  return o;
}

// Reports a failed call under the name `what` and returns its value. It uses EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one;
// after a failure the test therefore goes on with whatever the answer holds.
ordered_json ok(const Answer& a, const std::string& what) {
  EXPECT_TRUE(a.ok) << what << ": " << a.error;
  return a.value;
}

// Expected both as the payload of the cold-start-import event and as the answer of
// get_pending_cold_start_imports. ordered_json compares object members in order, so "name" has to
// stay before "directory_path".
ordered_json expected_pending(const fs::path& app) {
  ordered_json list = ordered_json::array();
  for (const auto& name : kTemplateLibraries)
    list.push_back({{"name", name}, {"directory_path", (app / "templates" / name).string()}});
  return list;
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a build without the templates reports
    // skipped tests instead of failures.
    if (!fs::exists(fs::path(PAPYREL_BUILD_RESOURCES_DIR) / "templates" / "documents" / "Demo.txt"))
      GTEST_SKIP() << "the build's resources hold no templates (build the papyrel_templates target)";
    // The fixture names this folder but does not create it, so the first session starts without
    // any earlier data.
    app_ = tmp_ / "app";
  }
  TempDir tmp_;
  fs::path app_;
};

TEST_F(FirstRun, TemplateLibrariesDemoDocumentAndLaterStarts) {
  {
    // The sessions of this test share app_. The braces end each one before the next is built, so
    // each later start sees what the earlier ones left on disk.
    ServeSession s(with_shipped_templates(app_));
    EXPECT_EQ(ok(s.call("list_paper_libraries"), "list"), ordered_json(kTemplateLibraries));
    EXPECT_EQ(ok(s.call("get_selected_paper_libraries"), "selected"), ordered_json(kTemplateLibraries));
    const auto events = s.events("cold-start-import");
    // Must hold before events[0] is read; it also rules out a second announcement of the same
    // list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], expected_pending(app_));
    for (const char* pdf : {"template-getting-started/papyrel-guide.pdf",
                            "template-getting-started/writing-with-sources.pdf",
                            "template-methods/hybrid-retrieval-note.pdf"})
      EXPECT_TRUE(fs::is_regular_file(app_ / "templates" / pdf)) << pdf;

    // The interface collects the list once.
    EXPECT_EQ(ok(s.call("get_pending_cold_start_imports"), "pending"), expected_pending(app_));
    EXPECT_EQ(ok(s.call("get_pending_cold_start_imports"), "pending again"), ordered_json::array());

    // The demo document with its picture, readable through the asset commands.
    const auto docs = ok(s.call("list_documents"), "documents");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0]["title"], "Demo");
    const std::string id = docs[0]["id"];
    const auto doc = ok(s.call("get_document", {{"id", id}}), "document");
    // The document refers to its picture by the relative path that the listing and the read below
    // use, so the three have to agree.
    EXPECT_NE(doc["content"].get<std::string>().find("\\includegraphics[width=0.8\\linewidth]{assets/mixed-score.png}"),
              std::string::npos);
    EXPECT_EQ(ok(s.call("list_document_assets", {{"documentId", id}}), "assets"),
              ordered_json::parse(R"([{"name":"mixed-score.png","relative_path":"assets/mixed-score.png"}])"));
    const auto b64 = ok(s.call("read_document_asset_as_base64", {{"documentId", id}, {"relativePath", "assets/mixed-score.png"}}),
                        "asset");
    // Decodes the picture fully instead of checking that some text came back: damaged Base64 fails
    // at `png`, a damaged picture at `image`.
    auto png = utils::base64_decode(b64.get<std::string>());
    ASSERT_TRUE(png);
    auto image = utils::decode_image(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_GT(image->width, 100u);

    // The recommended cache of the template libraries is found under their seed key.
    const auto cache = ok(s.call("read_writing_recommended_search_cache",
                                 {{"libraryKey", std::string("template-getting-started\0template-methods", 41)}}),
                          "cache");
    // The key is both names with a NUL between them: 24 + 1 + 16 = 41 bytes. The length is passed
    // explicitly because a string built from the literal alone would end after the first name. The
    // answer is a JSON document stored as text, hence the second parse.
    ASSERT_TRUE(cache.is_string());
    const auto parsed = json::parse(cache.get<std::string>());
    EXPECT_EQ(parsed["libraryNames"], json(kTemplateLibraries));
    EXPECT_EQ(cache.get<std::string>().find('\n'), std::string::npos);  // written compact
  }

  // A second start changes nothing.
  {
    ServeSession s(with_shipped_templates(app_));
    EXPECT_EQ(ok(s.call("list_paper_libraries"), "list"), ordered_json(kTemplateLibraries));
    EXPECT_EQ(ok(s.call("list_documents"), "documents").size(), 1u);
    EXPECT_EQ(ok(s.call("get_pending_cold_start_imports"), "pending"), ordered_json::array());
    EXPECT_TRUE(s.events("cold-start-import").empty());
    // The error output is read after the process has ended, so its last lines are included. The
    // two counts, 2 libraries and 1 document, show which rule skipped each step.
    s.close_and_wait();
    const std::string err = s.stderr_text();
    EXPECT_NE(err.find("[cold_start] skip (already have 2 library/ies)"), std::string::npos) << err;
    EXPECT_NE(err.find("[cold_start] skip documents (already have 1 document/s)"), std::string::npos) << err;

    // The user deletes every library.
  }
  {
    ServeSession s(with_shipped_templates(app_));
    ok(s.call("delete_paper_library", {{"libraryName", kTemplateLibraries[0]}}), "delete");
    // The flag belongs to the removal of the last library. Written after the first deletion, it
    // would mark a user who still has a library as one who removed them all.
    EXPECT_FALSE(fs::exists(app_ / "skip_template_library_cold_start.flag"));  // one library is left
    ok(s.call("delete_paper_library", {{"libraryName", kTemplateLibraries[1]}}), "delete");
    EXPECT_EQ(ok(s.call("list_paper_libraries"), "list"), ordered_json::array());
  }
  EXPECT_EQ(read_text(app_ / "skip_template_library_cold_start.flag"), "1");

  // ... and the templates stay away.
  ServeSession s(with_shipped_templates(app_));
  // An empty library list looks the same as on a first run, so the flag file is what tells the two
  // apart here.
  EXPECT_EQ(ok(s.call("list_paper_libraries"), "list"), ordered_json::array());
  EXPECT_TRUE(s.events("cold-start-import").empty());
  s.close_and_wait();
  EXPECT_NE(s.stderr_text().find("[cold_start] skip template library reseed (user previously removed all libraries)"),
            std::string::npos);
}

TEST_F(FirstRun, TemplateLibrariesImportAndAreSearchable) {
  if (!fs::exists(fs::path(PAPYREL_BUILD_RESOURCES_DIR) / "tokenizer.json"))
    GTEST_SKIP() << "tokenizer.json is not in the build's resources (shared test data absent)";
  ServeSession s(with_shipped_templates(app_));
  // Collected once and kept, because a second call would return an empty list and both loops below
  // need the entries.
  const auto pending = ok(s.call("get_pending_cold_start_imports"), "pending");
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& entry : pending) {
    const std::string name = entry["name"];
    // The imports are all started before the first one is polled. The task id, such as
    // "cold-template-methods", is rebuilt from the name in the next loop, so both places must form
    // it alike.
    ok(s.call("start_background_import", {{"taskId", "cold-" + name},
                                          {"directoryPath", entry["directory_path"]},
                                          {"documentIdPrefix", "tpl"},
                                          {"libraryName", name}}),
       "start " + name);
  }
  for (const auto& entry : pending) {
    const std::string task = "cold-" + entry["name"].get<std::string>();
    ordered_json status;
    // 600 polls of 500 ms make 300 seconds per task. The status is a plain string while things go
    // normally and an object on an error, so the type is checked before the text. A timeout leaves
    // the last status in place, and the assertion below prints it.
    for (int i = 0; i < 600; ++i) {  // at most 5 minutes
      status = ok(s.call("get_import_task_status", {{"taskId", task}}), "status");
      if (status["status"].is_string() && (status["status"] == "Completed" || status["status"] == "Cancelled")) break;
      if (status["status"].is_object()) break;  // an error
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_EQ(status["status"], "Completed") << status.dump();
  }

  struct Query {
    std::string library;
    std::string query;
    std::string file;
  };
  // Each query searches one library and asks for three hits, but the expected file must be the
  // first, so ranking is tested as well as matching.
  for (const auto& q : std::vector<Query>{
           {"template-methods", "mixed score", "hybrid-retrieval-note.pdf"},
           {"template-getting-started", "equation environment", "writing-with-sources.pdf"},
           {"template-getting-started", "byte-identical copies", "papyrel-guide.pdf"}}) {
    SCOPED_TRACE(q.query);
    const auto hits = ok(s.call("hybrid_search", {{"query", q.query}, {"topK", 3}, {"libraryNames", {q.library}}}),
                         "search");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(fs::path(hits[0]["file_path"].get<std::string>()).filename(), q.file) << hits[0].dump();
  }
  const auto docs = ok(s.call("get_library_documents", {{"libraryName", "template-getting-started"}}), "documents");
  ASSERT_EQ(docs.size(), 2u);
  // A set, because the order of the documents does not matter here.
  std::set<std::string> titles;
  for (const auto& d : docs) titles.insert(d["title"].get<std::string>());
  EXPECT_TRUE(titles.count("Getting Started with Papyrel: Paper Libraries, Search and Writing")) << docs.dump();
}

TEST_F(FirstRun, FeedbackWithTheLogsOfASession) {
  FakePdfServer endpoint;
  // The reply says createdAt, while the command's answer is expected to say created_at, so the
  // test covers the renaming too.
  endpoint.route("/api/feedback", json_reply(R"({"id":"fb-42","createdAt":"2025-05-01T08:30:00+00:00"})", 201));
  endpoint.route("/broken/api/feedback", json_reply(R"({"error":"feedback store unavailable"})", 500));
  const std::string base = "http://127.0.0.1:" + std::to_string(endpoint.port());

  ServeSession s(with_shipped_templates(app_));
  const auto logs = ok(s.call("get_feedback_logs"), "logs");
  const std::string log_file = logs["log_file"];
  EXPECT_NE(log_file.find("[startup] app started, log file: "), std::string::npos) << log_file;
  EXPECT_NE(log_file.find("[cold_start] wrote pending for 2 library(ies)"), std::string::npos) << log_file;
  EXPECT_GE(logs["log_files"].size(), 1u);
  const std::string summary = logs["llm_call_info"];
  // rfind with position 0 can match only at the very start, so this is a "begins with" check: 60
  // equals signs, then the heading.
  EXPECT_EQ(summary.rfind(std::string(60, '=') + "\nLLM usage summary\n", 0), 0u) << summary;
  EXPECT_EQ(logs["llm_call_infos"], ordered_json({summary}));
  EXPECT_EQ(logs["logs_dir"], (app_ / "logs").string());

  const json report = {{"url", base + "/api/feedback"},
                       {"description", "  Search found nothing  "},
                       {"email", "reader@example.org"},
                       {"logFile", log_file},
                       {"llmCallInfosJson", logs["llm_call_infos"]}};
  const auto sent = ok(s.call("submit_feedback_via_backend", {{"input", report}}), "submit");
  EXPECT_EQ(sent, ordered_json::parse(R"({"id":"fb-42","created_at":"2025-05-01T08:30:00+00:00"})"));
  // Guards the access to requests()[0] and shows that the report was sent once.
  ASSERT_EQ(endpoint.request_count(), 1u);
  const json body = json::parse(endpoint.requests()[0].body);
  EXPECT_EQ(body["description"], "Search found nothing");
  EXPECT_EQ(body["logFile"], log_file);
  EXPECT_FALSE(body.contains("llmCallInfos"));  // the summary is text, not a JSON value

  // The same report with another address, so the failure can come only from the endpoint's reply.
  // The expected error is the text of the reply's "error" field, not the status number 500.
  json failing = report;
  failing["url"] = base + "/broken/api/feedback";
  const auto refused = s.call("submit_feedback_via_backend", {{"input", failing}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "feedback store unavailable");
}

}  // namespace
}  // namespace papyrel::testing

// The host protocol, driven through the real binary.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_openai_server.h"
#include "support/fake_pdf_server.h"
#include "support/pdf_fixtures.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"
#include "utils/process.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakePdfServer;

TEST(Invoke, AnswersAndExitCodes) {
  TempDir app;
  auto ok = run_invoke(app.path(), {"greet", R"({"name":"Ann"})"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Ann"), std::string::npos);
  auto missing = run_invoke(app.path(), {"Greet", "{}"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("Command Greet not found"), std::string::npos);
  EXPECT_EQ(missing.out, "");
  auto bad = run_invoke(app.path(), {"greet", "{}"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("invalid args `name` for command `greet`: command greet missing required key name"),
            std::string::npos);
  // Start-up created the app data folder and its log with the start-up lines, which stay off the
  // terminal: a successful call prints its answer and nothing else.
  auto log = read_text(app / "logs/app.log");
  EXPECT_NE(log.find("] [startup] app started, log file: " + (app / "logs" / "app.log").string()), std::string::npos);
  EXPECT_NE(log.find("] [startup] pdfium: "), std::string::npos);
  EXPECT_NE(log.find("] [OpenAlex] startup: OPENALEX_API_KEY"), std::string::npos);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.out, "\"Hello, Ann! You've been greeted from Papyrel core.\"\n");
}

// `invoke` prints its answer last and nothing after it. Its start-up diagnostics go to
// logs/app.log only, unless --verbose or PAPYREL_VERBOSE=1 asks for them on standard error, where
// a failure's text is then the last line.
TEST(Invoke, TheAnswerComesLastAndDiagnosticsStayInTheLog) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool verbose;
  };
  const Case cases[] = {
      {"quiet", {"greet", "{}"}, {}, false},
      {"--verbose", {"greet", "--verbose", "{}"}, {}, true},
      {"PAPYREL_VERBOSE=1", {"greet", "{}"}, {{"PAPYREL_VERBOSE", "1"}}, true},
      {"PAPYREL_VERBOSE=0", {"greet", "{}"}, {{"PAPYREL_VERBOSE", "0"}}, false},
  };
  const std::string error = "invalid args `name` for command `greet`: command greet missing required key name\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app;
    auto run = run_invoke(app.path(), c.args, c.env);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    if (c.verbose) {
      EXPECT_NE(run.err.find("[startup] setup done in "), std::string::npos) << run.err;
      ASSERT_GE(run.err.size(), error.size());
      EXPECT_EQ(run.err.substr(run.err.size() - error.size()), error) << "the error is the last line";
    } else {
      EXPECT_EQ(run.err, error);
    }
    // The log has its own lines either way; the lines meant for standard error only join them when
    // they are kept off the terminal.
    const std::string log = read_text(app / "logs/app.log");
    EXPECT_NE(log.find("] [startup] app started, log file: "), std::string::npos);
    EXPECT_EQ(log.find("] [PubMed] startup: NCBI_API_KEY") != std::string::npos, !c.verbose);
  }
}

// The command line: a flag that names no folder is the fatal start-up error (exit 101), and the
// version is the project's, from the build.
TEST(CommandLine, EmptyFoldersAreFatalAndTheVersionIsTheProjects) {
  TempDir app;
  const std::string resources = PAPYREL_RESOURCES_DIR;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::string fatal = "Failed to setup app: error encountered during setup hook: ";
  const Case cases[] = {
      {{"--app-data", "", "--resources", resources, "invoke", "greet", R"({"name":"x"})"}, 101,
       fatal + "Failed to get app data directory: --app-data names no folder (empty path)\n"},
      {{"--app-data=", "invoke", "greet", R"({"name":"x"})"}, 101,
       fatal + "Failed to get app data directory: --app-data names no folder (empty path)\n"},
      {{"--app-data", app.path().string(), "--resources", "", "serve"}, 101,
       fatal + "Failed to get resource directory: --resources names no folder (empty path)\n"},
      {{"--resources=", "--app-data", app.path().string(), "invoke", "greet", "{}"}, 101,
       fatal + "Failed to get resource directory: --resources names no folder (empty path)\n"},
  };
  for (const auto& c : cases) {
    auto run = run_papyrel(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_TRUE(fs::is_empty(app.path())) << "nothing is started before the folders are known";
  auto version = run_papyrel({"--version"});
  EXPECT_EQ(version.out, std::string("papyrel ") + PAPYREL_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.exit_code, 0);
}

// A key given twice in the arguments is refused with the reader's "duplicate field" text, by
// invoke and by serve; inside a value passed through as any JSON the later member wins.
TEST(CommandLine, KeysGivenTwiceAreRefused) {
  TempDir app;
  const std::string twice = R"({"config":{"feedback_api_url":"https://a.example","feedback_api_url":"https://b.example"}})";
  const std::string message =
      "invalid args `config` for command `set_app_config`: duplicate field `feedback_api_url`";
  auto run = run_invoke(app.path(), {"set_app_config", twice});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_FALSE(fs::exists(app / "config.json"));

  ServeSession s(app.path());
  s.send_raw(R"({"id":1,"cmd":"set_app_config","args":)" + twice + "}");
  EXPECT_EQ(s.wait_answer(1).error, message);
  s.send_raw(R"({"id":2,"cmd":"greet","args":{"name":"a","name":"b"}})");
  EXPECT_EQ(s.wait_answer(2).error, "invalid args `name` for command `greet`: duplicate field `name`");
  EXPECT_EQ(s.close_and_wait(), 0);
  EXPECT_FALSE(fs::exists(app / "config.json"));
}

// A member of the request line itself given twice runs nothing: a line that names two commands
// deletes no library, one with two ids is answered under neither.
TEST(Serve, ARequestLineWithAMemberGivenTwiceRunsNothing) {
  TempDir app;
  ServeSession s(app.path());
  ASSERT_TRUE(s.call("create_paper_library", {{"libraryName", "L"}}).ok);
  s.send_raw(R"({"id":1,"cmd":"create_paper_library","args":{"libraryName":"L"},"cmd":"delete_paper_library"})");
  s.send_raw(R"({"id":4,"id":5,"cmd":"list_paper_libraries"})");
  auto listed = s.call("list_paper_libraries");
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value, json::array({"L"}));
  std::vector<std::string> refused;
  for (const auto& line : s.lines())
    if (line.contains("id") && line["id"].is_null()) refused.push_back(line["err"].get<std::string>());
  EXPECT_EQ(refused, (std::vector<std::string>{"invalid request: duplicate key `cmd`",
                                               "invalid request: duplicate key `id`"}));
  EXPECT_EQ(s.answer_count(), 2u);  // the two calls of the test itself
  EXPECT_EQ(s.close_and_wait(), 0);
}

// Arguments that the reader cannot hold end the call with a clean error, as in serve.
TEST(Invoke, HostileArgumentsAreRefusedCleanly) {
  TempDir app;
  struct Case {
    std::string args;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":1e400})", "invalid arguments: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {R"({"name":"x","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "invalid arguments: nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    write_text(app / "args.json", c.args);
    auto run = run_invoke(app.path(), {"greet", "@" + (app / "args.json").string()});
    EXPECT_EQ(run.exit_code, 1) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err.substr(run.err.size() > 400 ? run.err.size() - 400 : 0);
  }
}

TEST(Invoke, VersionHelpAndFatalSetup) {
  TempDir app;
  auto version = run_invoke(app.path(), {"--version"});
  EXPECT_EQ(version.out, std::string("papyrel ") + PAPYREL_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.exit_code, 0);
  write_text(app / "file", "x");
  auto fatal = run_invoke(app / "file", {"greet", R"({"name":"x"})"});
  EXPECT_EQ(fatal.exit_code, 101);
  EXPECT_NE(fatal.err.find("Failed to setup app: error encountered during setup hook: Failed to create app data "
                           "directory: "),
            std::string::npos)
      << fatal.err;
}

// Temporary files that interrupted atomic writes left in any folder the writer writes in (the
// app-data root, library and figure folders, logs, caches, templates, call logs) are removed at
// start-up once they are a minute old; nothing else is touched, nothing deeper than the deepest of
// those folders, and nothing behind a link.
TEST(Invoke, StartUpRemovesStaleTemporaryFiles) {
  TempDir app;
  TempDir outside;
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Entry {
    const char* relative;
    bool old;
    bool removed;
  };
  const Entry entries[] = {
      {"config.4242-0.tmp", true, true},
      {"libraries/lab/info.4242-7.tmp", true, true},
      {"libraries/lab/info.4242-8.tmp", false, false},  // may belong to a write still running
      {"libraries/lab/notes.tmp", true, false},
      {"libraries/lab/figures/info.1-1.tmp", true, true},
      {"libraries/lab/figures/doc-1/manifest.1-2.tmp", true, true},
      {"libraries/lab/figures/doc-1/figure_1.png", true, false},
      {"logs/last-preview-compile.1-3.tmp", true, true},
      {"preview-pdf-cache/doc-1.1-4.tmp", true, true},
      {"writing_search_results_cache/doc-1.1-5.tmp", true, true},
      {"templates/cold_start_pending.1-6.tmp", true, true},
      {"llm_calls/ask/2026-01-01.1-7.tmp", true, true},
      {"llm_calls/ask/2026-01-01.1-8.tmp", false, false},
      {"libraries/lab/figures/doc-1/deeper/x.1-9.tmp", true, false},
  };
  for (const auto& e : entries) {
    fs::create_directories((app / e.relative).parent_path());
    write_text(app / e.relative, "{\"partial\":");
    if (e.old) fs::last_write_time(app / e.relative, hour_ago);
  }
  // A link to a folder elsewhere is not followed.
  write_text(outside / "kept.1-1.tmp", "x");
  fs::last_write_time(outside / "kept.1-1.tmp", hour_ago);
  fs::create_directory_symlink(outside.path(), app / "linked");
  auto run = run_invoke(app.path(), {"greet", R"({"name":"x"})"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const auto& e : entries) EXPECT_EQ(!fs::exists(app / e.relative), e.removed) << e.relative;
  EXPECT_TRUE(fs::exists(outside / "kept.1-1.tmp"));
  const std::string log = read_text(app / "logs/app.log");
  EXPECT_NE(log.find("] [startup] removed 9 stale temporary file(s)"), std::string::npos) << log;
}

// The private temporary folders of a preview compile, a figure pass and an evidence run that a
// host killed in the middle left behind are removed at the next start; one that a running job of
// another host holds stays, and so does anything else in the temporary folder.
TEST(Invoke, StartUpRemovesTemporaryFoldersOfEndedJobs) {
  TempDir app;
  TempDir tmp;
  const std::vector<std::string> left = {"papyrel_latex_Ab12cD", "papyrel-pdf-figures-x9Y8z7",
                                         "papyrel-evidence-oa-QQ11ww"};
  for (const auto& name : left) write_text(tmp / name / "sub" / "file.png", "x");
  write_text(tmp / "papyrel-pdf-figures-heLd00" / "manifest.json", "{}");
  write_text(tmp / "papyrel-notes" / "keep.txt", "x");
  // `flock -o` holds the folder's lock itself while its program runs, as a live job does.
  auto holder = utils::start_detached({"flock", "-o", (tmp / "papyrel-pdf-figures-heLd00").string(), "sleep", "600"});
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_TRUE(eventually([&] {
    auto probe = utils::run_process({"flock", "-n", (tmp / "papyrel-pdf-figures-heLd00").string(), "true"});
    return probe && !probe->success();
  }));
  auto run = run_invoke(app.path(), {"greet", R"({"name":"x"})"}, {{"TMPDIR", tmp.path().string()}});
  ::kill(-holder->pid, SIGKILL);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (const auto& name : left) EXPECT_FALSE(fs::exists(tmp / name)) << name;
  EXPECT_TRUE(fs::exists(tmp / "papyrel-pdf-figures-heLd00" / "manifest.json"));
  EXPECT_TRUE(fs::exists(tmp / "papyrel-notes" / "keep.txt"));
  const std::string log = read_text(app / "logs/app.log");
  EXPECT_NE(log.find("[startup] removed 1 stale temporary folder(s) papyrel_latex_*"), std::string::npos) << log;
}

TEST(Serve, SynchronousAnswersInOrderAndInvalidLines) {
  TempDir app;
  ServeSession s(app.path());
  std::vector<int> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(i % 3 == 2 ? s.send("write_app_log", {{"message", "line " + std::to_string(i)}})
                             : s.send("greet", {{"name", "n" + std::to_string(i)}}));
  s.send_raw("this is not json");
  s.send_raw(R"({"id":99})");
  s.send_raw(R"({"id":100,"cmd":"nope"})");
  s.send_raw(R"({"id":101,"cmd":"greet","bytes":"AAEC"})");
  auto last = s.wait_answer(101);
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.error,
            "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call "
            "used a bytes payload");
  std::vector<int> order;
  int invalid = 0;
  for (const auto& l : s.lines()) {
    if (l.contains("id") && l["id"].is_null()) {
      ++invalid;
      EXPECT_EQ(l["err"].get<std::string>().rfind("invalid request: ", 0), 0u);
    } else if (l.contains("id") && l["id"].get<int>() < 99) {
      order.push_back(l["id"].get<int>());
    }
  }
  EXPECT_EQ(order, ids);
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(s.wait_answer(100).error, "Command nope not found");
  EXPECT_EQ(s.wait_answer(ids[1]).value, json("Hello, n1! You've been greeted from Papyrel core."));
  EXPECT_EQ(s.wait_answer(ids[2]).value, nullptr);
  EXPECT_EQ(s.close_and_wait(), 0);
  EXPECT_NE(read_text(app / "logs/app.log").find("] line 29\n"), std::string::npos);
}

// Ids come back exactly as they were written, whatever their JSON spelling; every request line is
// answered once and the process ends with code 0 at the end of its input.
TEST(Serve, IdsAreEchoedAsSent) {
  TempDir app;
  const std::vector<std::string> ids = {"1e2", "1.0", "123456789012345678901234567890", "-0",
                                        "\"caf\\u00e9\"", "7"};
  std::string input;
  for (const auto& id : ids) input += "{\"cmd\":\"greet\", \"id\" : " + id + " ,\"args\":{\"name\":\"x\"}}\n";
  input += R"({"id":{"nested":1},"cmd":"greet"})" "\n";
  write_text(app / "input.jsonl", input);
  std::string command = std::string("'") + PAPYREL_BINARY + "' --app-data '" + (app / "data").string() +
                        "' --resources '" + PAPYREL_RESOURCES_DIR + "' serve < '" + (app / "input.jsonl").string() +
                        "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  ASSERT_EQ(lines.size(), ids.size() + 1) << out;
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(lines[i], "{\"id\":" + ids[i] + ",\"ok\":\"Hello, x! You've been greeted from Papyrel core.\"}");
  EXPECT_EQ(lines.back().rfind(R"({"id":null,"err":"invalid request: )", 0), 0u) << lines.back();
}

TEST(Serve, StandardOutputOfTheProcessIsNotTheProtocolStream) {
  TempDir app;
  ServeSession s(app.path());
  ASSERT_TRUE(s.call("greet", {{"name", "x"}}).ok);
  // Anything a library writes to fd 1 lands on standard error, never in the answer stream.
  // The serve process is the newest child of this test process; find its fds through /proc.
  bool checked = false;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto stat = read_text(entry.path() / "stat");
    if (stat.empty()) continue;
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    std::error_code ec;
    auto fd1 = fs::read_symlink(entry.path() / "fd/1", ec);
    auto fd2 = fs::read_symlink(entry.path() / "fd/2", ec);
    if (ec) continue;
    EXPECT_EQ(fd1, fd2);
    checked = true;
  }
  EXPECT_TRUE(checked);
  EXPECT_EQ(s.close_and_wait(), 0);
}

TEST(Serve, ConfigCommandsRoundTrip) {
  TempDir app;
  ServeSession s(app.path());
  auto set = s.call("set_app_config", {{"config", {{"pdf_figure_extraction_mode", "auto"}, {"feedbackApiUrl", "x"}}}});
  ASSERT_TRUE(set.ok) << set.error;
  auto got = s.call("get_app_config");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value["pdf_figure_extraction_mode"], "auto");
  EXPECT_TRUE(got.value["feedback_api_url"].is_string());
  auto bad = s.call("set_app_config", {{"config", "x"}});
  EXPECT_EQ(bad.error,
            "invalid args `config` for command `set_app_config`: invalid type: string \"x\", expected struct AppConfig");
  EXPECT_EQ(s.close_and_wait(), 0);
}

TEST(Serve, AsynchronousAnswerOvertakesASlowerOne) {
  TempDir app;
  ServeSession s(app.path());
  json texts = json::array();
  for (int i = 0; i < 20000; ++i) texts.push_back("a longer text about mixed models and likelihood number " + std::to_string(i));
  int slow = s.send("generate_embeddings", {{"texts", texts}, {"batchSize", 64}});
  int fast = s.send("list_paper_libraries");
  auto fast_answer = s.wait_answer(fast);
  auto slow_answer = s.wait_answer(slow, std::chrono::seconds(300));
  if (!fast_answer.ok && fast_answer.error.find("not found") != std::string::npos)
    GTEST_SKIP() << "library commands are not built";
  int fast_pos = -1, slow_pos = -1, pos = 0;
  for (const auto& l : s.lines()) {
    if (l.contains("id") && l["id"] == fast) fast_pos = pos;
    if (l.contains("id") && l["id"] == slow) slow_pos = pos;
    ++pos;
  }
  ASSERT_TRUE(fast_answer.ok) << fast_answer.error;
  EXPECT_LT(fast_pos, slow_pos) << "the fast asynchronous call should answer first";
  if (slow_answer.ok) {
    EXPECT_EQ(slow_answer.value.size(), 20000u);
    EXPECT_TRUE(s.events("import-progress").empty()) << "the command reports no progress events";
  }
  EXPECT_EQ(s.close_and_wait(), 0);
}

// A front end that goes away while a stream runs: the host's write of the next message fails (no
// SIGPIPE), the stream ends with the channel's error, its outward request is stopped, the host
// stops reading, ends cleanly and leaves its stores whole.
TEST(Signals, OutputClosedDuringAStreamEndsTheHostCleanly) {
  TempDir app;
  FakeOpenAiServer server;
  {
    ServeSession s(app.path());
    ASSERT_TRUE(s.call("create_document", {{"id", "kept"}}).ok);
    ASSERT_TRUE(s.call("update_document_content", {{"id", "kept"}, {"content", "\\section{Kept}"}}).ok);
    const int stream = s.send("llm_openai_chat_stream", {{"baseUrl", server.base("slow")}, {"body", json::object()},
                                                          {"onChunk", 1}});
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : s.lines())
        if (line.contains("channel") && line["id"] == stream) return true;
      return false;
    }));
    s.close_output();
    EXPECT_EQ(s.wait_exit(std::chrono::seconds(60)), 0) << "ended by a signal or not at all\n" << s.stderr_text();
    EXPECT_NE(s.stderr_text().find("[host] output closed; ending "), std::string::npos) << s.stderr_text();
  }
  EXPECT_FALSE(fs::exists(app / "stories.sqlite-wal"));
  ServeSession again(app.path());
  auto kept = again.call("get_document", {{"id", "kept"}});
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_EQ(kept.value["content"], "\\section{Kept}");
  EXPECT_EQ(again.close_and_wait(), 0);
}

// A file-size limit reached in the middle of an import is the write error of the file that met
// it, not the end of the process: the import answers, and the host answers the next call.
TEST(Signals, FileSizeLimitMidImportIsAWriteError) {
  TempDir app;
  TempDir papers;
  for (int i = 0; i < 6; ++i)
    write_pdf(papers / ("paper" + std::to_string(i) + ".pdf"), single_page_pdf(sample_lines(40, i)));
  ServeOptions options{app.path()};
  options.file_size_limit = 96 * 1024;
  ServeSession s(options);
  ASSERT_TRUE(s.call("create_paper_library", {{"libraryName", "lab"}}).ok);
  ASSERT_TRUE(s.call("set_library_folder_path", {{"libraryName", "lab"}, {"newFolderPath", papers.path().string()}}).ok);
  auto imported = s.call("import_pdf_directory_complete", {{"directoryPath", papers.path().string()},
                                                          {"documentIdPrefix", "lab"},
                                                          {"libraryName", "lab"}},
                         std::chrono::seconds(300));
  // Whatever the import made of it (an error, or PDFs recorded as failed), the host is alive.
  EXPECT_TRUE(imported.ok || !imported.error.empty());
  auto greeted = s.call("greet", {{"name", "after"}});
  EXPECT_TRUE(greeted.ok) << greeted.error;
  EXPECT_EQ(s.close_and_wait(), 0) << s.stderr_text();
  std::error_code ec;
  EXPECT_GT(fs::file_size(app / "vector_db_lab.sqlite", ec), 0u);
  EXPECT_LE(fs::file_size(app / "vector_db_lab.sqlite", ec), 96u * 1024);
}

// An attachment nested 100,000 deep is left out of the report like any text that is no JSON; the
// host does not fall over it, and the report goes out.
TEST(Signals, AFeedbackAttachmentNestedDeepIsLeftOut) {
  TempDir app;
  FakePdfServer endpoint;
  endpoint.route("/api/feedback", json_reply(R"({"id":"f1","createdAt":"2026-01-01T00:00:00Z"})", 201));
  ServeSession s(app.path());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto sent = s.call("submit_feedback_via_backend",
                     {{"input", {{"url", "http://" + endpoint.endpoint() + "/api/feedback"},
                                 {"description", "nested"},
                                 {"llmCallInfoJson", deep},
                                 {"llmCallInfosJson", {deep, R"({"n":1})"}}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["id"], "f1");
  ASSERT_EQ(endpoint.request_count(), 1u);
  EXPECT_EQ(endpoint.requests()[0].body, R"({"description":"nested","llmCallInfos":[{"n":1}]})");
  EXPECT_EQ(s.close_and_wait(), 0);
}

}  // namespace
}  // namespace papyrel::testing

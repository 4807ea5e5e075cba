// The writing assistant's stores and caches through the host, and the switch that writes the
// cache's diagnostic lines to the app log (read once per process, hence one process per value).
#include <gtest/gtest.h>

#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

using nlohmann::ordered_json;

TEST(WritingCachesServe, VerboseSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    bool lines;
  };
  for (const auto& c : std::vector<Case>{{"  Yes ", true}, {"TRUE", true}, {"1", true}, {"on", false}, {std::nullopt, false}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempDir tmp;
    ServeOptions o{tmp / "app"};
    if (c.value) o.env.emplace_back("PAPYREL_VERBOSE_WRITING_SEARCH_CACHE", *c.value);
    ServeSession s(o);
    EXPECT_EQ(s.call("read_writing_recommended_search_cache", {{"libraryKey", "lib a"}}).value, nullptr);
    EXPECT_TRUE(s.call("write_writing_recommended_search_cache", {{"libraryKey", "lib a"}, {"payload", "{}"}}).ok);
    EXPECT_EQ(s.call("read_writing_recommended_search_cache", {{"libraryKey", "lib a"}}).value, "{}");
    s.close_and_wait();
    const std::string log = read_text(tmp / "app" / "logs" / "app.log");
    const bool miss = log.find("[writing_search_cache] read recommended stem=lib_a_") != std::string::npos &&
                      log.find(" miss") != std::string::npos;
    EXPECT_EQ(miss, c.lines) << log;
    EXPECT_EQ(log.find("[writing_search_cache] write recommended stem=lib_a_") != std::string::npos, c.lines);
    EXPECT_EQ(log.find(" bytes=2") != std::string::npos, c.lines);
  }
}

TEST(WritingCachesServe, TraceAndRecommendationsPerDocument) {
  TempDir tmp;
  ServeSession s(tmp / "app");
  EXPECT_EQ(s.call("read_writing_assist_trace", {{"documentId", "d1"}}).value, nullptr);
  EXPECT_TRUE(s.call("write_writing_assist_trace", {{"documentId", "d1"}, {"payload", "[\"step\"]"}}).ok);
  EXPECT_EQ(s.call("read_writing_assist_trace", {{"documentId", "d1"}}).value, "[\"step\"]");
  EXPECT_TRUE(s.call("write_web_paper_recommend_cache", {{"documentId", "d1"}, {"payload", ""}}).ok);
  EXPECT_EQ(s.call("read_web_paper_recommend_cache", {{"documentId", "d1"}}).value, "");
  EXPECT_TRUE(s.call("delete_web_paper_recommend_cache", {{"documentId", "d1"}}).ok);
  EXPECT_EQ(s.call("read_web_paper_recommend_cache", {{"documentId", "d1"}}).value, nullptr);
  const auto missing = s.call("write_writing_assist_trace", {{"documentId", "d1"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("invalid args `payload` for command `write_writing_assist_trace`", 0), 0u) << missing.error;
  // The test resources hold no templates: no cold start touched this folder.
  EXPECT_EQ(s.call("list_paper_libraries").value, ordered_json::array());
  EXPECT_EQ(s.call("list_documents").value, ordered_json::array());
}

}  // namespace
}  // namespace papyrel::testing

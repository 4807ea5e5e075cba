// The grammar check through the real binary, with GEC_MODEL_DIR at a generated model that copies
// each sentence and corrects "go" to "goes": suggestions and progress events, the cached and the
// whole-sequence decoding paths, a newer check or a cancel stopping a running one, and a missing,
// broken or failing model reported in the result's debug record and logged once.
#include <chrono>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/gec_model.h"
#include "support/serve_session.h"
#include "support/temp_dir.h"

namespace papyrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kHeToken = 4;  // "▁He" in the generated tokenizer

class GecServe : public ::testing::Test {
 protected:
  ServeOptions options(const fs::path& model) {
    ServeOptions o{tmp_ / ("app-" + std::to_string(++sessions_))};
    o.env = {{"GEC_MODEL_DIR", model.string()}};
    o.working_dir = tmp_.path();
    return o;
  }
  fs::path model(const GecModelVariant& variant, const std::string& name) {
    const fs::path dir = tmp_ / name;
    make_gec_model(dir, variant);
    return dir;
  }
  TempDir tmp_;
  int sessions_ = 0;
};

json check_args(const std::string& text, std::optional<std::string> request_id = std::nullopt) {
  json args = {{"text", text}, {"mode", "paragraph"}};
  if (request_id) args["requestId"] = *request_id;
  return args;
}

TEST_F(GecServe, OneSuggestionAndOneProgressEvent) {
  ServeSession serve(options(model({}, "gec")));
  Answer a = serve.call("gec_check_paragraph", check_args("He go to school.", "req-7"));
  ASSERT_TRUE(a.ok) << a.error;
  const ordered_json expected_span = {{"start", 3},          {"end", 5},       {"severity", "error"},
                                      {"message", "Spelling"}, {"ruleId", "gec.t5"}, {"replacement", "goes"}};
  EXPECT_EQ(a.value, (ordered_json{{"spans", ordered_json::array({expected_span})},
                                   {"debug", {{"shortCircuit", nullptr}, {"spanCount", 1}}}}));
  auto events = serve.events("gec-check-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (ordered_json{{"requestId", "req-7"}, {"progressSeq", 1},
                                     {"spans", ordered_json::array({expected_span})}}));

  // A request id of spaces sends no events; a blank text short-circuits; `mode` is required.
  Answer quiet = serve.call("gec_check_paragraph", check_args("She go home.", "   "));
  ASSERT_TRUE(quiet.ok) << quiet.error;
  EXPECT_EQ(quiet.value["spans"].size(), 1u);
  EXPECT_EQ(serve.events("gec-check-progress").size(), 1u);
  Answer blank = serve.call("gec_check_paragraph", check_args(" \n "));
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(blank.value["debug"]["shortCircuit"], "empty_text");
  Answer no_mode = serve.call("gec_check_paragraph", {{"text", "He go."}});
  ASSERT_FALSE(no_mode.ok);
  EXPECT_NE(no_mode.error.find("mode"), std::string::npos) << no_mode.error;
  serve.close_and_wait();
  EXPECT_NE(read_text(tmp_ / "app-1" / "logs" / "app.log").find("startup: ONNX assets found at " + (tmp_ / "gec").string()),
            std::string::npos);
}

TEST_F(GecServe, CachedAndWholeSequenceDecodingGiveTheSameSpans) {
  const std::string text = "He go to school every day. She like apples.\nThe results was good, and we go home.";
  std::vector<ordered_json> results;
  for (const auto& [name, past] : {std::pair<std::string, std::string>{"cached", "normal"}, {"whole", "none"}}) {
    ServeSession serve(options(model({.past = past}, name)));
    Answer a = serve.call("gec_check_paragraph", check_args(text, "r"));
    ASSERT_TRUE(a.ok) << a.error;
    results.push_back(a.value);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0]["spans"].size(), 2u);  // both "go" -> "goes"
}

TEST_F(GecServe, ANewerCheckOrACancelStopsTheRunningOne) {
  // A model that never emits the end token, with slow steps: one sentence takes seconds. The
  // paragraph's first sentence is checked beforehand, so a check of the paragraph answers it from
  // the cache and sends its progress event at once: the event tells the test that the check runs,
  // now in the decoding of its second sentence.
  ServeSession serve(options(model({.constant_token = kHeToken, .slow_dim = 768}, "slow")));
  const std::string paragraph = "He go to school. She go home. They go to work.";
  Answer warm = serve.call("gec_check_paragraph", check_args("He go to school.", "warm"), 300s);
  ASSERT_TRUE(warm.ok) << warm.error;
  auto events_of = [&](const std::string& request) {
    std::vector<ordered_json> out;
    for (const auto& e : serve.events("gec-check-progress"))
      if (e["requestId"] == request) out.push_back(e);
    return out;
  };
  auto running_in_second_sentence = [&](const std::string& request) {
    return eventually([&] { return !events_of(request).empty(); });
  };

  const int first = serve.send("gec_check_paragraph", check_args(paragraph, "first"));
  ASSERT_TRUE(running_in_second_sentence("first"));
  const int second = serve.send("gec_check_paragraph", check_args("She go.", "second"));
  Answer superseded = serve.wait_answer(first, 300s);
  ASSERT_FALSE(superseded.ok);
  EXPECT_EQ(superseded.error, "GEC check cancelled");
  Answer newest = serve.wait_answer(second, 300s);
  EXPECT_TRUE(newest.ok) << newest.error;

  const int running = serve.send("gec_check_paragraph", check_args(paragraph, "third"));
  ASSERT_TRUE(running_in_second_sentence("third"));
  Answer cancel = serve.call("cancel_gec_check");
  ASSERT_TRUE(cancel.ok) << cancel.error;
  EXPECT_TRUE(cancel.value.is_null());
  Answer cancelled = serve.wait_answer(running, 300s);
  ASSERT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.error, "GEC check cancelled");
  // Stopped inside the second sentence's decoding: of the cancelled checks, only the sentence
  // answered from the cache was reported.
  for (const std::string request : {"first", "third"}) {
    const auto events = events_of(request);
    ASSERT_EQ(events.size(), 1u) << request;
    EXPECT_EQ(events[0]["progressSeq"], 1) << request;
  }
  EXPECT_EQ(events_of("second").size(), 1u);

  // A cancel with nothing running only advances the counter; the next check runs normally.
  ASSERT_TRUE(serve.call("cancel_gec_check").ok);
  Answer after = serve.call("gec_check_paragraph", check_args("We go.", "after"), 300s);
  EXPECT_TRUE(after.ok) << after.error;
}

TEST_F(GecServe, AMissingBrokenOrFailingModelIsNotANoProblemsAnswer) {
  struct Case {
    fs::path dir;
    std::string error_prefix;
    std::string logged;  // the app log line that names the cause
  };
  const fs::path empty = tmp_ / "empty";
  fs::create_directories(empty);
  const std::vector<Case> cases = {
      {empty, "GEC model dir not found (run scripts/download_gec_model.sh or set GEC_MODEL_DIR)",
       "[gec] model unavailable; sentences go unchecked: GEC model dir not found"},
      {model({.truncate = "encoder_model_int8.onnx"}, "truncated"), "load encoder: ",
       "[gec] model unavailable; sentences go unchecked: load encoder: "},
      // Models that load but fail when run: the encoder refuses int64 ids, or the decoder with
      // past refuses them at the second step.
      {model({.fault = "encoder-int32"}, "encoder-int32"), "encoder run: ",
       "[gec] model run failed; sentences go unchecked: encoder run: "},
      {model({.fault = "past-int32-ids"}, "past-int32"), "decoder_with_past run: ",
       "[gec] model run failed; sentences go unchecked: decoder_with_past run: "},
      {model({.past = "none", .fault = "logits-2d"}, "logits-2d"), "no 3D f32 logits/hidden in outputs",
       "[gec] model run failed; sentences go unchecked: no 3D f32 logits/hidden in outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    ServeSession serve(options(c.dir));
    const fs::path app_data = tmp_ / ("app-" + std::to_string(sessions_));
    // Two checks of three sentences each: six failures, one log line.
    for (const char* request : {"r1", "r2"}) {
      Answer a = serve.call("gec_check_paragraph", check_args("He go to school. She go home.\nThey go to work.", request));
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value["spans"], ordered_json::array());
      EXPECT_TRUE(a.value["debug"]["shortCircuit"].is_null());
      EXPECT_EQ(a.value["debug"]["spanCount"], 0);
      ASSERT_TRUE(a.value["debug"].contains("modelError")) << a.value.dump();
      EXPECT_EQ(a.value["debug"]["modelError"].get<std::string>().rfind(c.error_prefix, 0), 0u) << a.value.dump();
    }
    EXPECT_TRUE(serve.events("gec-check-progress").empty());
    serve.close_and_wait();
    const std::string log = read_text(app_data / "logs" / "app.log");
    const std::size_t first = log.find(c.logged);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("[gec] model", first + 1), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace papyrel::testing

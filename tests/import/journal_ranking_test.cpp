// Journal ranking: the model's reply and its reading, the switches and endpoints, the prompt and
// request body, the template library's stored rankings, and whole passes against a fake chat
// endpoint on 127.0.0.1.
#include <cstdlib>

#include <gtest/gtest.h>

#include "import/enrichment/enrichment.h"
#include "import/enrichment/journal_ranking.h"
#include "support/fake_scholar_server.h"
#include "support/temp_dir.h"
#include "utils/app_data_dir.h"

namespace papyrel::import {
namespace {

using nlohmann::json;
using testing::FakeScholarServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Clears the ranking variables for a test and restores nothing: no test relies on them.
void clear_ranking_env() {
  // The list covers every variable that a test in this file sets. setenv changes the whole
  // process, so a variable added to a test but missing here would carry over into the tests that
  // run after it.
  for (const char* name : {"SKIP_JOURNAL_RANKING_LLM", "VITE_KIMI_BASE_URL", "KIMI_BASE_URL", "VITE_PAPYREL_LLM_BASE",
                           "PAPYREL_LLM_BASE", "JOURNAL_RANKING_MODEL"})
    unsetenv(name);
}

// Feeds raw reply texts to the reader, then follows one accepted reply into the ranking map and
// back to text, so the same out-of-range percentile is seen clamped in the one and untouched in
// the other.
TEST(JournalRankingReply, ReadsStrictlyAndKeepsValuesAsGiven) {
  // A row with an empty `error` must read and give `rows` journals; a row with an error must fail,
  // and its `rows` is not looked at.
  struct Case {
    const char* text;
    std::string error;  // prefix; "" when it reads
    std::size_t rows = 0;
  };
  // Unknown keys ("why", "note") are passed over, and an object may also come as an array of its
  // fields in order: ["A", 1, 2] is a row, and the outer [[...]] is a reply whose first field is
  // the journal list. Numbers get no such leeway: a rank written 3.0 is refused although it is
  // whole, and 4294967296 is one more than a u32 holds.
  const Case cases[] = {
      {R"({"journals": [{"name": "A", "field_percentile": 0.9, "library_rank": 1, "why": "x"}], "note": 1})", "", 1},
      {R"({"journals": [["A", 1, 2], {"name": "B", "field_percentile": 1.7, "library_rank": 1}]})", "", 2},
      {R"([[{"name": "A", "field_percentile": 0.5, "library_rank": 3}]])", "", 1},
      {R"({"journals": []})", "", 0},
      {R"({"journals": [{"name": "A", "field_percentile": 0.5, "library_rank": 2.5}]})",
       "invalid type: floating point `2.5`, expected u32"},
      {R"({"journals": [{"name": "A", "field_percentile": 0.5, "library_rank": 3.0}]})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"journals": [{"name": "A", "field_percentile": 0.5, "library_rank": -1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"journals": [{"name": "A", "field_percentile": 0.5, "library_rank": 4294967296}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"journals": [{"name": "A", "field_percentile": "0.5", "library_rank": 1}]})",
       "invalid type: string \"0.5\", expected f64"},
      {R"({"journals": [{"name": "A", "library_rank": 1}]})", "missing field `field_percentile`"},
      {R"({"journals": [{"name": "A", "name": "B", "field_percentile": 1, "library_rank": 1}]})",
       "duplicate field `name`"},
      {R"({"ranking": []})", "missing field `journals`"},
      {R"({"journals": [["A", 0.5]]})", "invalid length 2, expected struct JournalRankingLlmRow with 3 elements"},
  };
  for (const auto& c : cases) {
    auto reply = read_journal_ranking_response(c.text);
    if (c.error.empty()) {
      // Stops the test here when the reply did not read, since the next line looks inside it.
      ASSERT_TRUE(reply) << c.text << ": " << reply.error();
      EXPECT_EQ(reply->journals.size(), c.rows) << c.text;
    } else {
      ASSERT_FALSE(reply) << c.text;
      EXPECT_TRUE(reply.error().starts_with(c.error)) << c.text << " -> " << reply.error();
    }
  }
  // Percentiles are clamped only when a ranking map is built; the stored reply keeps them.
  auto reply = read_journal_ranking_response(
      R"({"journals": [{"name": " Nature ", "field_percentile": 1.7, "library_rank": 2},
                       {"name": "Cell", "field_percentile": -0.2, "library_rank": 0},
                       {"name": "nature", "field_percentile": 0.4, "library_rank": 5}]})");
  ASSERT_TRUE(reply);
  // Map keys are trimmed and lower-cased, so " Nature " and "nature" meet under "nature" and three
  // rows leave two entries.
  auto map = ranking_map_from_reply(*reply);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map["nature"].percentile, 0.4);  // the later row wins
  EXPECT_EQ(map["nature"].rank, 5u);
  // The lower bound: -0.2 is raised to 0.0. A rank of 0 passes through unchanged on this path,
  // while stored rankings leave such a row out.
  EXPECT_EQ(map["cell"].percentile, 0.0);
  EXPECT_EQ(map["cell"].rank, 0u);
  // The upper bound needs a reply of its own, because the 1.7 given for " Nature " above is
  // replaced by the later row's 0.4.
  EXPECT_EQ(ranking_map_from_reply(*read_journal_ranking_response(
                R"({"journals": [{"name": "X", "field_percentile": 1.7, "library_rank": 1}]})"))["x"].percentile,
            1.0);
  // Written after the map was built from the same reply: the name still has its spaces and the
  // percentile is still 1.7. The layout, two-space indents and the field order, is checked as
  // well.
  EXPECT_TRUE(serialize_journal_ranking_response(*reply).starts_with(
      "{\n  \"journals\": [\n    {\n      \"name\": \" Nature \",\n      \"field_percentile\": 1.7,\n"
      "      \"library_rank\": 2\n    },"));
}

TEST(JournalRankingReply, ContentAndTheObjectInsideIt) {
  // An empty string is still content; it is returned as such and not reported as missing.
  EXPECT_EQ(*parse_llm_message_content(R"({"choices":[{"message":{"role":"assistant","content":""}}]})"), "");
  // All four bodies are valid JSON without a string at that path, and they share one message. A
  // number in `content` counts as missing too; text that is not JSON at all gets a different
  // message below.
  for (const char* body : {R"({"choices":[]})", R"({"choices":[{"message":{"content":5}}]})", R"({"x":1})", "[]"})
    EXPECT_EQ(parse_llm_message_content(body).error(), "Missing choices[0].message.content in LLM response") << body;
  EXPECT_TRUE(parse_llm_message_content("not json").error().starts_with("Parse LLM response JSON: "));

  // The slice runs from the first { to the last } without pairing braces, so the } of the closing
  // smiley is taken in. The result is not valid JSON here; extraction does not check that.
  EXPECT_EQ(extract_json_object("Sure! Here it is: {\"journals\": [{}]} Hope this helps :}"),
            "{\"journals\": [{}]} Hope this helps :}");
  EXPECT_EQ(extract_json_object("prose {\"a\": 1} more prose"), "{\"a\": 1}");
  // Both braces are present, but the last } stands before the first {, so there is no slice to
  // return.
  EXPECT_EQ(extract_json_object("} before {"), std::nullopt);
  EXPECT_EQ(extract_json_object("no object"), std::nullopt);
}

TEST(JournalRankingSettings, SwitchEndpointAndModel) {
  clear_ranking_env();
  struct SkipCase {
    const char* value;
    bool skip;
  };
  // "true" counts in any letter case, while "1" must match exactly: " 1" is not trimmed and leaves
  // ranking on, unlike the URL and model variables, whose outer spaces are dropped.
  for (const auto& c : {SkipCase{"TRUE", true}, SkipCase{"True", true}, SkipCase{"1", true}, SkipCase{" 1", false},
                        SkipCase{"yes", false}, SkipCase{"0", false}}) {
    setenv("SKIP_JOURNAL_RANKING_LLM", c.value, 1);
    EXPECT_EQ(journal_ranking_skipped(), c.skip) << c.value;
  }
  unsetenv("SKIP_JOURNAL_RANKING_LLM");
  EXPECT_FALSE(journal_ranking_skipped());

  struct UrlCase {
    std::vector<std::pair<const char*, const char*>> env;
    std::string url;
  };
  // The two KIMI variables give the whole address, with outer spaces trimmed. The two LLM_BASE
  // variables give a base that loses its trailing slashes and gains "/kimi". A value that is blank
  // or made of slashes alone counts as unset: "///" falls through to the next variable, or to the
  // default address when none is left.
  const UrlCase urls[] = {
      {{}, "https://papyrel.example/api/llm/kimi"},
      {{{"VITE_KIMI_BASE_URL", "  "}, {"KIMI_BASE_URL", " http://k.example/v1 "}}, "http://k.example/v1"},
      {{{"VITE_KIMI_BASE_URL", " http://v.example "}, {"KIMI_BASE_URL", "http://k.example"}}, "http://v.example"},
      {{{"PAPYREL_LLM_BASE", "https://h.example/api/llm///"}}, "https://h.example/api/llm/kimi"},
      {{{"VITE_PAPYREL_LLM_BASE", "///"}, {"PAPYREL_LLM_BASE", "http://p.example/"}}, "http://p.example/kimi"},
      {{{"PAPYREL_LLM_BASE", "///"}}, "https://papyrel.example/api/llm/kimi"},
  };
  for (const auto& c : urls) {
    // Each row must start with nothing set, or a variable from an earlier row could decide this
    // one's address.
    clear_ranking_env();
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    EXPECT_EQ(resolve_kimi_base_url(), c.url);
  }
  clear_ranking_env();

  EXPECT_EQ(journal_ranking_model(), "moonshot-v1-8k-vision-preview");
  // nlohmann::json keeps object keys sorted, so comparing the dumped text fixes the fields and
  // their values but not the order in which the code adds them.
  json standard = journal_ranking_request_body(journal_ranking_model(), "P");
  EXPECT_EQ(standard.dump(), R"({"max_tokens":4000,"messages":[{"content":"P","role":"user"}],)"
                             R"("model":"moonshot-v1-8k-vision-preview","response_format":{"type":"json_object"},)"
                             R"("temperature":0.2})");
  // Spaces around the name are dropped and its capitals are sent as given. This model gets a
  // different body: max_completion_tokens in place of max_tokens, temperature 0.6 instead of 0.2,
  // thinking disabled, and explicit n, top_p and penalties.
  setenv("JOURNAL_RANKING_MODEL", " Kimi-K2.6 ", 1);
  EXPECT_EQ(journal_ranking_model(), "Kimi-K2.6");
  EXPECT_EQ(journal_ranking_request_body(journal_ranking_model(), "P").dump(),
            R"({"frequency_penalty":0.0,"max_completion_tokens":4000,"messages":[{"content":"P","role":"user"}],)"
            R"("model":"Kimi-K2.6","n":1,"presence_penalty":0.0,"response_format":{"type":"json_object"},)"
            R"("temperature":0.6,"thinking":{"type":"disabled"},"top_p":0.95})");
  unsetenv("JOURNAL_RANKING_MODEL");
}

TEST(JournalRankingPrompt, NamesTheCountTwiceAndEndsWithTheArray) {
  const std::string prompt = journal_ranking_prompt({"Cell", "Zeitschrift für Physik"});
  EXPECT_TRUE(prompt.starts_with("You are a scholarly publishing assistant. The user has a personal PDF library."));
  EXPECT_NE(prompt.find("2) library_rank: an integer from 1 to 2 where **1 = highest prestige"), std::string::npos);
  EXPECT_NE(prompt.find("\n- library_rank must be a permutation of 1..=2 (no ties).\n\n"), std::string::npos);
  EXPECT_NE(prompt.find("\n{\"journals\":[{\"name\":\"...\",\"field_percentile\":0.0,\"library_rank\":1}]}\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with("Input journal names (JSON array):\n[\"Cell\",\"Zeitschrift für Physik\"]"));
  // Fixes the number of lines; neither name holds a newline, so a line added to or dropped from
  // the prompt text changes this count.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 15);
}

TEST(JournalRankingMaps, DistinctNamesAndStoredRankings) {
  // Names are trimmed but keep their case when told apart: "Nature" and "  Nature " are one,
  // "nature" is another. The blank journal and the absent one add nothing.
  auto document = metadata::parse_info_json_document(R"({
    "a": {"title": "a", "journal": "Nature"}, "b": {"title": "b", "journal": "  Nature "},
    "c": {"title": "c", "journal": "nature"}, "d": {"title": "d", "journal": "  "}, "e": {"title": "e"}})");
  ASSERT_TRUE(document);
  EXPECT_EQ(collect_distinct_journals(*document), (std::vector<std::string>{"Nature", "nature"}));
  // The key has to be in the trimmed, lower-case form, because entries are looked up by it.
  JournalRankingMap one{{"nature", {0.75, 2}}};
  EXPECT_EQ(apply_journal_rankings(*document, one), 3u);  // all three share one match key
  EXPECT_EQ(document->at("b").record->journal_rank_in_library, 2u);

  // Stored ranks are renumbered from 1 over the journals asked for: A, B and c hold 3, 7 and 7 and
  // come out as 1, 2 and 3, with B ahead of c although c is stored first. The percentile 1.4 is
  // clamped to 1.0.
  auto cached = read_journal_ranking_response(R"({"journals": [
      {"name": "A", "field_percentile": 0.9, "library_rank": 3}, {"name": "c", "field_percentile": 1.4, "library_rank": 7},
      {"name": "B", "field_percentile": 0.5, "library_rank": 7}, {"name": "", "field_percentile": 0.1, "library_rank": 1},
      {"name": "Z", "field_percentile": 0.1, "library_rank": 0}]})");
  ASSERT_TRUE(cached);
  auto map = apply_cached_journal_rankings(*cached, {"A", "B", "c"});
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["a"].rank, 1u);
  EXPECT_EQ((*map)["b"].rank, 2u);
  EXPECT_EQ((*map)["c"].rank, 3u);
  EXPECT_EQ((*map)["c"].percentile, 1.0);
  // It is all or nothing: one journal without a stored row gives no map, even though A and B have
  // theirs.
  EXPECT_FALSE(apply_cached_journal_rankings(*cached, {"A", "B", "Missing"}));
  EXPECT_FALSE(apply_cached_journal_rankings(*cached, {"Z"}));  // a row of rank 0 does not count
}

// Runs whole passes with the chat endpoint and the app-data folder both redirected to objects
// owned by the fixture, so a test sets the answer, runs the pass and then looks at the files and
// the recorded requests.
class RankingPass : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_ranking_env();
    // The variables are cleared first because VITE_KIMI_BASE_URL would win over this one, and the
    // skip switch would stop the pass. The address is used as given, so requests arrive at
    // /llm/chat/completions.
    setenv("KIMI_BASE_URL", (server_.url() + "/llm").c_str(), 1);
    utils::set_app_data_dir(app_.path());
  }
  // Both settings belong to the process and point at this fixture's server and folder, so they are
  // undone before those go.
  void TearDown() override {
    clear_ranking_env();
    utils::reset_app_data_dir_for_tests();
  }
  std::filesystem::path info(const std::string& library) const {
    return app_.path() / "libraries" / library / "info.json";
  }
  // `content` is a string inside the reply, so JSON passed here is escaped once more and has to be
  // parsed a second time. The extra braces in "choices" make it an array holding one object.
  static json chat_reply(const std::string& content) {
    return {{"id", "c1"},
            {"object", "chat.completion"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
            {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  }
  // The body is a well-formed chat reply whatever the status, so with 500 the failure comes from
  // the status alone.
  void answer(const std::string& content, int status = 200) const {
    server_.set_rules(json::array(
        {{{"path", "/llm/chat/completions"}, {"method", "POST"}, {"status", status}, {"json", chat_reply(content)}}}));
  }

  FakeScholarServer server_;
  TempDir app_;
};

TEST_F(RankingPass, WritesRanksIntoMatchingEntriesAndKeepsTheRest) {
  // a and b match the reply's one journal, c names another and already has values, and d has a
  // matching journal but no title.
  const std::string original = json{
      {"a.pdf", {{"title", "A"}, {"journal", "Nature"}, {"extra", 1}}},
      {"b.pdf", {{"title", "B"}, {"journal", " nature "}}},
      {"c.pdf", {{"title", "C"}, {"journal", "Cell"}, {"journal_field_percentile", 0.3}, {"journal_rank_in_library", 9}}},
      {"d.pdf", {{"abstract", "no title"}, {"journal", "Nature"}}},
  }.dump();
  write_text(info("lib"), original);
  answer("Here is the ranking:\n{\"journals\": [{\"name\": \"Nature\", \"field_percentile\": 1.3, \"library_rank\": 1}]}"
         "\nThanks.");
  RankingOutcome outcome = rank_library_journals("lib", info("lib"));
  EXPECT_EQ(outcome.kind, RankingOutcome::Kind::kDone) << outcome.message;
  // This counts distinct names after trimming (Cell, Nature, nature), while `updated` counts
  // entries written (a and b).
  EXPECT_EQ(outcome.journals, 3u);
  EXPECT_EQ(outcome.updated, 2u);
  const json after = json::parse(read_text(info("lib")));
  EXPECT_EQ(after["a.pdf"]["journal_field_percentile"], 1.0);
  EXPECT_EQ(after["a.pdf"]["journal_rank_in_library"], 1);
  EXPECT_EQ(after["a.pdf"]["extra"], 1);
  EXPECT_EQ(after["b.pdf"]["journal_rank_in_library"], 1);
  EXPECT_EQ(after["c.pdf"]["journal_rank_in_library"], 9);  // not in the reply: kept
  EXPECT_EQ(after["d.pdf"], (json{{"abstract", "no title"}, {"journal", "Nature"}}));

  auto sent = server_.requests_to("/llm/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(body["model"], "moonshot-v1-8k-vision-preview");
  // The names go out trimmed and in byte order, capitals first, not in the order of the entries.
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("[\"Cell\",\"Nature\",\"nature\"]"));
  // Not the template library: nothing is stored.
  EXPECT_FALSE(std::filesystem::exists(app_.path() / "libraries" / "lib" / "journal_rankings.json"));
}

TEST_F(RankingPass, FailuresLeaveInfoJsonAsItWas) {
  const std::string original = json{{"a.pdf", {{"title", "A"}, {"journal", "Nature"}}}}.dump();
  struct Case {
    const char* what;
    std::string content;
    int status;
    std::string message;  // prefix of the outcome's message
  };
  // Each case gets one step further than the one before: the HTTP status, finding an object in the
  // content, reading the rows.
  const Case cases[] = {
      {"service error", "x", 500, "LLM request failed: HTTP 500"},
      {"no object", "} no object {", 200, "No JSON object in model content"},
      {"bad rank", R"({"journals": [{"name": "Nature", "field_percentile": 0.5, "library_rank": -1}]})", 200,
       "Parse model JSON failed: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : cases) {
    // Written afresh for each case, so that a change made by one could not be hidden or passed on
    // to the next.
    write_text(info("lib"), original);
    answer(c.content, c.status);
    auto outcome = rank_library_journals("lib", info("lib"));
    EXPECT_EQ(outcome.kind, RankingOutcome::Kind::kFailed) << c.what;
    EXPECT_TRUE(outcome.message.starts_with(c.message)) << c.what << ": " << outcome.message;
    // Compares the raw text, so even rewriting the file with the same values in another layout
    // would fail.
    EXPECT_EQ(read_text(info("lib")), original) << c.what;
    // A failed pass becomes an error that names the library; a skipped one, further down, becomes
    // an ordinary value.
    auto summary = ranking_summary("lib", outcome);
    ASSERT_FALSE(summary) << c.what;
    EXPECT_TRUE(summary.error().starts_with("Journal ranking failed for lib: ")) << summary.error();
  }
  setenv("SKIP_JOURNAL_RANKING_LLM", "true", 1);
  // Drops the requests of the cases above, so that an empty list after the next pass shows that
  // skipping sends nothing.
  server_.clear_requests();
  auto skipped = rank_library_journals("lib", info("lib"));
  EXPECT_EQ(skipped.kind, RankingOutcome::Kind::kSkipped);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(*ranking_summary("lib", skipped), "Journal ranking skipped for lib: SKIP_JOURNAL_RANKING_LLM is set");
}

TEST_F(RankingPass, TemplateLibraryUsesAndStoresItsRankings) {
  const std::string library = "template-chemistry";
  const auto stored = app_.path() / "libraries" / library / "journal_rankings.json";
  write_text(app_.path() / "templates" / library / "s41467-025-58166-x.pdf", "%PDF-1.4\n");
  write_text(info(library), json{{"a.pdf", {{"title", "A"}, {"journal", "A"}}},
                                 {"b.pdf", {{"title", "B"}, {"journal", "B"}}},
                                 {"c.pdf", {{"title", "C"}, {"journal", "c"}}}}
                                .dump());
  // All three journals have a row, so the pass can do without the model. Ranks 3, 7 and 7 are
  // written to info.json as 1, 2 and 3.
  write_text(stored, R"({"journals": [{"name": "A", "field_percentile": 0.9, "library_rank": 3},
                                      {"name": "c", "field_percentile": 0.2, "library_rank": 7},
                                      {"name": "B", "field_percentile": 0.5, "library_rank": 7}]})");
  auto outcome = rank_library_journals(library, info(library));
  EXPECT_TRUE(outcome.from_cache);
  EXPECT_EQ(outcome.updated, 3u);
  EXPECT_TRUE(server_.requests().empty());
  json after = json::parse(read_text(info(library)));
  EXPECT_EQ(after["a.pdf"]["journal_rank_in_library"], 1);
  EXPECT_EQ(after["b.pdf"]["journal_rank_in_library"], 2);
  EXPECT_EQ(after["c.pdf"]["journal_rank_in_library"], 3);

  // A stored reply that lacks a journal is ignored; the model's reply replaces it as given.
  write_text(stored, R"({"journals": [{"name": "A", "field_percentile": 0.9, "library_rank": 1}]})");
  // Unlike stored ranks, the model's are not renumbered: A, B and c get 2, 1 and 3 as the reply
  // says.
  answer(R"({"journals": [{"name": "A", "field_percentile": 1.5, "library_rank": 2},
                          {"name": "B", "field_percentile": 0.5, "library_rank": 1},
                          {"name": "c", "field_percentile": 0.1, "library_rank": 3}]})");
  outcome = rank_library_journals(library, info(library));
  EXPECT_FALSE(outcome.from_cache);
  // One request for both passes together, as the first was answered from the stored rankings.
  EXPECT_EQ(server_.requests().size(), 1u);
  auto rewritten = read_journal_ranking_response(read_text(stored));
  ASSERT_TRUE(rewritten) << rewritten.error();
  EXPECT_EQ(rewritten->journals[0].field_percentile, 1.5);  // not clamped in the stored copy
  // The same reply gives 1.0 here and 1.5 in the stored copy, and b.pdf goes from rank 2 to 1, so
  // values from an earlier pass are overwritten.
  after = json::parse(read_text(info(library)));
  EXPECT_EQ(after["a.pdf"]["journal_field_percentile"], 1.0);
  EXPECT_EQ(after["b.pdf"]["journal_rank_in_library"], 1);
}

}  // namespace
}  // namespace papyrel::import

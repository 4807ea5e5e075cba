/*
 * Checks how a named command call is looked up, has its arguments decoded and is answered, down to
 * the exact error texts. A test builds a Call, then either passes it to a decoding function
 * directly or sets its resolve callback and moves it into a CommandRegistry. The registry answers
 * through that callback, and the return value of dispatch only says whether the name was known.
 * The callback must therefore be set before the call is handed over. The last part sends raw
 * request text through the line decoder first, because repeated keys exist only there.
 */
#include <future>

#include <gtest/gtest.h>

#include "kernel/app_config.h"
#include "kernel/command_registry.h"
#include "kernel/serve_lines.h"

namespace papyrel::kernel {
namespace {

// resolve is left unset, which is enough for the decoding functions; a test that dispatches the
// call sets it first.
Call make_call(std::string name, json payload, bool bytes = false) {
  Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.bytes_payload = bytes;
  return c;
}

// The table is what the parts define: every name once, listed by name with its mode.
TEST(CommandTable, ListsEachDefinitionByNameAndRefusesANameDefinedTwice) {
  CommandRegistry reg;
  // The commands are registered out of alphabetical order, so the sorted list below cannot simply
  // be the order of registration.
  reg.async("semantic_search", [] { return 1; });
  reg.sync("greet", [] { return 2; });
  reg.sync("get_app_config", [] { return 3; });
  ASSERT_TRUE(reg.check());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& c : reg.list()) listed.emplace_back(c.name, mode_name(c.mode));
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                        {"get_app_config", "sync"}, {"greet", "sync"}, {"semantic_search", "async"}}));

  // The second definition uses the other mode, which shows that names are unique across both
  // modes. Registering it reports nothing by itself; the clash only surfaces through check().
  reg.async("greet", [] { return 4; });
  auto st = reg.check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "command `greet` is defined twice");
  // The refused definition adds no entry to the list.
  EXPECT_EQ(reg.list().size(), 3u);
  // The first definition keeps answering.
  std::optional<Result<ordered_json>> answer;
  Call call = make_call("greet", json::object());
  // The callback captures a local by reference and the result is read right after dispatch, which
  // works because a sync command answers before dispatch returns.
  call.resolve = [&](Result<ordered_json> r) { answer = std::move(r); };
  ASSERT_TRUE(reg.dispatch(std::move(call)));
  ASSERT_TRUE(answer && *answer);
  // 2 comes from the first definition of greet; the second would have answered 4.
  EXPECT_EQ(**answer, 2);
}

// One registered name is the beginning of the other, so a lookup by prefix would find a match for
// several of the near misses below.
TEST(CommandTable, MatchesNamesExactly) {
  CommandRegistry reg;
  reg.sync("semantic_search", [] { return 1; });
  reg.sync("semantic_searchX", [] { return 2; });
  auto answers = [&](const char* name) {
    Call call = make_call(name, json::object());
    // The answer doesn't matter here, but a matched command still needs a callback to deliver it
    // to.
    call.resolve = [](Result<ordered_json>) {};
    return reg.dispatch(std::move(call));
  };
  EXPECT_TRUE(answers("semantic_search"));
  // These differ from a registered name by case, a blank at either end, a missing last letter or
  // an extra one; the empty name must not match either.
  for (const char* near :
       {"Semantic_search", "semantic_search ", " semantic_search", "semantic_searc", "", "semantic_searchXY"})
    EXPECT_FALSE(answers(near)) << '"' << near << '"';
}

// The argument errors, exactly as the user interface receives them.
TEST(ArgumentDecoding, MessagesTable) {
  // The decoder is stored as a std::function returning text, so calls that decode into different
  // types can share one table.
  struct Case {
    const char* what;
    Call call;
    std::function<std::string(const Call&)> decode;  // "" on success, else the error
    std::string expected;
  };
  // Each of these helpers makes a decoder for one key. The key is held as a bare pointer, which is
  // fine for the string literals in the table.
  auto u32 = [](const char* key) {
    return [key](const Call& c) {
      auto r = decode_required_arg<std::uint32_t>(c, key);
      return r ? std::string() : r.error();
    };
  };
  auto str = [](const char* key) {
    return [key](const Call& c) {
      auto r = decode_required_arg<std::string>(c, key);
      return r ? std::string() : r.error();
    };
  };
  // Success has two outcomes for an optional argument, so they are told apart as "present" and
  // "absent" instead of both giving an empty string.
  auto opt_str = [](const char* key) {
    return [key](const Call& c) {
      auto r = decode_optional_arg<std::string>(c, key);
      return r ? std::string(r->has_value() ? "present" : "absent") : r.error();
    };
  };
  auto i64 = [](const char* key) {
    return [key](const Call& c) {
      auto r = decode_required_arg<std::int64_t>(c, key);
      return r ? std::string() : r.error();
    };
  };
  auto config = [](const Call& c) {
    auto r = decode_required_arg<AppConfig>(c, "config");
    return r ? std::string() : r.error();
  };
  // A number of the right kind but out of range is an "invalid value", anything else an "invalid
  // type". 4294967296 is one above the largest u32 and 9223372036854775808 one above the largest
  // i64. A missing key and a null differ for a required argument, but both mean absent for an
  // optional one. A bytes payload is refused before the key is looked for, so even an optional key
  // fails.
  std::vector<Case> cases = {
      {"missing key", make_call("get_document", json::object()), str("id"),
       "invalid args `id` for command `get_document`: command get_document missing required key id"},
      {"snake_case key is not the key", make_call("get_library_info", {{"library_name", "x"}}), str("libraryName"),
       "invalid args `libraryName` for command `get_library_info`: command get_library_info missing required key "
       "libraryName"},
      {"null for a required key", make_call("get_document", {{"id", nullptr}}), str("id"),
       "invalid args `id` for command `get_document`: invalid type: null, expected a string"},
      {"wrong JSON type", make_call("get_document", {{"id", 5}}), str("id"),
       "invalid args `id` for command `get_document`: invalid type: integer `5`, expected a string"},
      {"u32 out of range", make_call("get_library_documents_page", {{"limit", 4294967296ULL}}), u32("limit"),
       "invalid args `limit` for command `get_library_documents_page`: invalid value: integer `4294967296`, expected "
       "u32"},
      {"negative u32", make_call("get_library_documents_page", {{"offset", -1}}), u32("offset"),
       "invalid args `offset` for command `get_library_documents_page`: invalid value: integer `-1`, expected u32"},
      {"fractional integer", make_call("get_library_documents_page", {{"offset", 1.5}}), u32("offset"),
       "invalid args `offset` for command `get_library_documents_page`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"digits in a string", make_call("get_document_version", {{"versionId", "12"}}), i64("versionId"),
       "invalid args `versionId` for command `get_document_version`: invalid type: string \"12\", expected i64"},
      {"i64 too large", make_call("restore_document_version", {{"versionId", 9223372036854775808ULL}}),
       i64("versionId"),
       "invalid args `versionId` for command `restore_document_version`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"bytes payload, even for an optional key", make_call("create_document", nullptr, true), opt_str("id"),
       "invalid args `id` for command `create_document`: command create_document expected a value for key id but "
       "the IPC call used a bytes payload"},
      {"optional absent", make_call("create_document", json::object()), opt_str("id"), "absent"},
      {"optional null", make_call("create_document", {{"id", nullptr}}), opt_str("id"), "absent"},
      {"array payload has no keys", make_call("get_document", json::array({1})), str("id"),
       "invalid args `id` for command `get_document`: command get_document missing required key id"},
      {"record: not an object", make_call("set_app_config", {{"config", "x"}}), config,
       "invalid args `config` for command `set_app_config`: invalid type: string \"x\", expected struct AppConfig"},
      {"record: bad field", make_call("set_app_config", {{"config", {{"feedback_api_url", 3}}}}), config,
       "invalid args `config` for command `set_app_config`: invalid type: integer `3`, expected a string"},
      {"record: unknown variant", make_call("set_app_config", {{"config", {{"pdf_figure_extraction_mode", "AUTO"}}}}),
       config,
       "invalid args `config` for command `set_app_config`: unknown variant `AUTO`, expected one of "
       "`renderFullPage`, `renderLayoutFigures`, `auto`"},
  };
  // The case's description is printed with a mismatch, since several cases share the same command
  // and key.
  for (const auto& c : cases) EXPECT_EQ(c.decode(c.call), c.expected) << c.what;
}

// Decoding stops at the first failing key: later keys are not examined.
TEST(ArgumentDecoding, FirstFailingKeyEndsTheCall) {
  CommandRegistry reg;
  bool ran = false;
  // The body takes four required strings and records whether it ran; it must not be entered unless
  // all of them decode.
  reg.sync(
      "create_document_version",
      [&](std::string, std::string, std::string, std::string) {
        ran = true;
        return Result<std::int64_t>(1);
      },
      arg<std::string>("id"), arg<std::string>("content"), arg<std::string>("name"), arg<std::string>("reason"));
  std::optional<Result<ordered_json>> answer;
  // With an empty object all four keys are missing, yet only the first in the order of
  // registration may be reported.
  Call call = make_call("create_document_version", json::object());
  call.resolve = [&](Result<ordered_json> r) { answer = std::move(r); };
  ASSERT_TRUE(reg.dispatch(std::move(call)));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(),
            "invalid args `id` for command `create_document_version`: command create_document_version missing "
            "required key id");
  // The command's name doesn't contain "content", so finding that word could only mean that the
  // second key was reported too.
  EXPECT_EQ(answer->error().find("content"), std::string::npos);
  EXPECT_FALSE(ran);
}

// For an unknown name dispatch returns false and leaves resolve untouched, so the caller still has
// to answer the call.
TEST(Dispatch, UnboundNamesAreNotHandledAndBodiesAnswerOnce) {
  CommandRegistry reg;
  Call unknown = make_call("greet", {{"name", "x"}});
  int answers = 0;
  unknown.resolve = [&](Result<ordered_json>) { ++answers; };
  EXPECT_FALSE(reg.dispatch(unknown));  // a command no part defined
  EXPECT_EQ(answers, 0);

  reg.sync("greet", [](const std::string& n) { return "hi " + n; }, arg<std::string>("name"));
  std::optional<Result<ordered_json>> answer;
  // The argument "extra" is not declared by the command and is ignored.
  Call call = make_call("greet", {{"name", "Ann"}, {"extra", 1}});
  call.resolve = [&](Result<ordered_json> r) { answer = std::move(r); };
  EXPECT_TRUE(reg.dispatch(std::move(call)));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "hi Ann");
}

// An error returned by the body reaches the caller as it is, without the "invalid args" prefix
// that decoding errors carry.
TEST(Dispatch, BodyErrorsPassUnchanged) {
  CommandRegistry reg;
  reg.sync("write_app_log", [](const std::string&) -> Status { return Err("Document changed; reopen history"); },
           arg<std::string>("message"));
  std::optional<Result<ordered_json>> answer;
  Call call = make_call("write_app_log", {{"message", "m"}});
  call.resolve = [&](Result<ordered_json> r) { answer = std::move(r); };
  reg.dispatch(std::move(call));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "Document changed; reopen history");
}

// A body that throws still answers its call exactly once, on either mode; nothing escapes into
// the host's reading loop.
TEST(Dispatch, ThrowingBodiesAnswerWithAnError) {
  CommandRegistry reg;
  // For an exception derived from std::exception the text of what() becomes the error.
  reg.sync("write_app_log", [](const std::string&) -> Status { throw std::runtime_error("disk went away"); },
           arg<std::string>("message"));
  int answers = 0;
  std::optional<Result<ordered_json>> answer;
  Call call = make_call("write_app_log", {{"message", "m"}});
  // Counting the answers matters as much as their content: a handler that answered again after
  // catching the exception would show up as 2.
  call.resolve = [&](Result<ordered_json> r) {
    ++answers;
    answer = std::move(r);
  };
  // The outer check covers exceptions that escape, the inner one the return value: a command whose
  // body failed still counts as handled.
  EXPECT_NO_THROW(EXPECT_TRUE(reg.dispatch(std::move(call))));
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), "disk went away");

  // An int is thrown because it doesn't derive from std::exception and so has no message. Only the
  // failure is checked for it, not a text. topK is left out of the call and decodes as absent.
  reg.async("semantic_search", [](const std::string&, std::optional<std::uint64_t>) -> Status { throw 7; },
           arg<std::string>("query"), opt<std::uint64_t>("topK"));
  // An async command may answer after dispatch has returned, so the result travels through a
  // promise instead of a plain local.
  std::promise<Result<ordered_json>> async_answer;
  Call async_call = make_call("semantic_search", {{"query", "q"}});
  async_call.resolve = [&](Result<ordered_json> r) { async_answer.set_value(std::move(r)); };
  EXPECT_TRUE(reg.dispatch(std::move(async_call)));
  auto f = async_answer.get_future();
  // The limit turns a lost answer into a failed test instead of an endless wait; a normal run ends
  // as soon as the answer arrives.
  ASSERT_EQ(f.wait_for(std::chrono::minutes(5)), std::future_status::ready) << "the call was never answered";
  EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace papyrel::kernel

namespace papyrel::kernel {
namespace {

// Keeps what a body sends in order of arrival, so a test can compare the messages with the moment
// of the answer.
class RecordingChannel final : public Channel {
 public:
  // Sending succeeds every time, so the body under test never meets a closed channel.
  Status send(const ordered_json& m) override {
    messages.push_back(m);
    return Ok();
  }
  std::vector<ordered_json> messages;
};

// Messages sent over a channel must all have arrived by the time the call is answered, or the
// receiver could take the answer for the end and miss the rest.
TEST(Dispatch, ChannelArgumentsReachTheBodyBeforeItAnswers) {
  CommandRegistry reg;
  reg.async(
      "llm_openai_chat_stream",
      [](const std::string&, const json&, std::shared_ptr<Channel> ch, std::optional<std::string>,
         std::optional<std::string>, std::optional<std::string>) {
        (void)ch->send("one");
        (void)ch->send("two");
        return std::string("done");
      },
      arg<std::string>("baseUrl"), arg<json>("body"), channel("onChunk"), opt<std::string>("requestId"),
      opt<std::string>("clientLocale"), opt<std::string>("papyrelFeature"));
  auto recorder = std::make_shared<RecordingChannel>();
  std::vector<std::string> order;
  Call call;
  call.name = "llm_openai_chat_stream";
  // A null body is accepted although the key is required, because any JSON value will do for a
  // json argument. The optional keys are left out.
  call.payload = {{"baseUrl", "u"}, {"body", nullptr}, {"onChunk", 3}};
  // The registry calls this for the argument declared as a channel, passing its key and raw value.
  // The value, 3 here, is ignored and the recorder returned.
  call.open_channel = [&](std::string_view key, const json&) {
    EXPECT_EQ(key, "onChunk");
    return recorder;
  };
  std::optional<Result<ordered_json>> answer;
  // The text holds the number of messages at the moment of answering; "answer after 2" therefore
  // proves that both sends came first.
  call.resolve = [&](Result<ordered_json> r) {
    answer = std::move(r);
    order.push_back("answer after " + std::to_string(recorder->messages.size()));
  };
  // Runs the async command to its end before returning, so the answer can be read without waiting.
  reg.dispatch_inline(std::move(call));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(order, std::vector<std::string>{"answer after 2"});
  EXPECT_EQ(**answer, "done");
}

}  // namespace
}  // namespace papyrel::kernel

namespace papyrel::kernel::duplicates_test {

// A record that passes one member through as any JSON value, as the language-model argument
// records pass their request body.
struct Envelope {
  std::string name;
  json body;
};
// These functions sit in the record's own namespace, where argument-dependent lookup can find
// them. name is required; body may be missing and then stays a null value, which the list case
// below uses.
Status decode_value(const json& j, Envelope& out) {
  PAPYREL_CHECK(utils::expect_object(j, "struct Envelope"));
  PAPYREL_CHECK(utils::required_field(j, "name", out.name));
  // The value is copied unexamined, whatever its shape.
  if (auto it = j.find("body"); it != j.end()) out.body = *it;
  return Ok();
}
// The pointer serves only to select the overload for this type and is never read.
inline const char* json_type_name(const Envelope*) { return "struct Envelope"; }
// Marks body as a member that holds any value, so keys repeated inside it are let through. For
// other members the answer is false and repeats are refused.
inline bool json_value_member(const Envelope*, std::string_view member) { return member == "body"; }

}  // namespace papyrel::kernel::duplicates_test

namespace papyrel::kernel {
namespace {

// A key given twice in a request's arguments is refused with "duplicate field `{}`" wherever a
// record (or the argument object itself) reads it; inside a value of any JSON shape the later
// member wins, as before.
TEST(ArgumentDecoding, KeysGivenTwice) {
  using duplicates_test::Envelope;
  struct Case {
    const char* what;
    // Kept as text because a parsed JSON object holds each key once, so a repeated key cannot be
    // written as a json value.
    std::string args;  // the text of "args"
    std::function<std::string(const Call&)> decode;
    std::string expected;  // "" on success
  };
  // Generic, so one helper turns the result of any decoded type into its error text, or an empty
  // string on success.
  auto errors_of = [](auto result) { return result ? std::string() : result.error(); };
  auto config = [&](const Call& c) { return errors_of(decode_required_arg<AppConfig>(c, "config")); };
  auto envelope = [&](const Call& c) { return errors_of(decode_required_arg<Envelope>(c, "args")); };
  auto envelopes = [&](const Call& c) { return errors_of(decode_required_arg<std::vector<Envelope>>(c, "items")); };
  auto any = [&](const Call& c) { return errors_of(decode_required_arg<json>(c, "body")); };
  auto id = [&](const Call& c) { return errors_of(decode_optional_arg<std::string>(c, "id")); };
  // What counts is where the repeat occurs. In a record it is refused even for a member the record
  // doesn't know, such as x. At the top level only the argument being read matters, so reading
  // config ignores the repeated "other". Within args, a repeat in body passes while a repeated
  // name beside it fails.
  const std::vector<Case> cases = {
      {"a field of a record", R"({"config":{"feedback_api_url":"a","feedback_api_url":"b"}})", config,
       "invalid args `config` for command `cmd`: duplicate field `feedback_api_url`"},
      {"an unknown member of a record", R"({"config":{"x":1,"x":2}})", config,
       "invalid args `config` for command `cmd`: duplicate field `x`"},
      {"the argument itself", R"({"id":"a","id":"b"})", id, "invalid args `id` for command `cmd`: duplicate field `id`"},
      {"an argument the body does not read", R"({"config":{},"other":1,"other":2})", config, ""},
      {"inside a member of any value", R"({"args":{"name":"n","body":{"m":1,"m":2}}})", envelope, ""},
      {"beside that member", R"({"args":{"name":"n","name":"o","body":{}}})", envelope,
       "invalid args `args` for command `cmd`: duplicate field `name`"},
      {"a record in a list", R"({"items":[{"name":"a"},{"name":"b","name":"c"}]})", envelopes,
       "invalid args `items` for command `cmd`: duplicate field `name`"},
      {"any value", R"({"body":{"a":{"b":1,"b":2}}})", any, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case's text is wrapped into a complete request line, so the real line decoder finds the
    // repeated keys.
    auto request = decode_request_line(R"({"id":1,"cmd":"cmd","args":)" + c.args + "}");
    ASSERT_TRUE(request) << request.error();
    Call call = make_call("cmd", request->args);
    // make_call knows nothing of repeats, so they have to be carried over from the request.
    // Without this line the decoders would have only the parsed arguments, in which the repeats
    // can no longer be seen.
    call.duplicate_keys = request->duplicate_args;
    EXPECT_EQ(c.decode(call), c.expected);
  }
}

}  // namespace
}  // namespace papyrel::kernel

// The event-stream reader and the abort registry, fed with scripted blocks.
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "llm/abort_registry.h"
#include "llm/llm_stream.h"
#include "llm/shared.h"

namespace papyrel::llm {
namespace {

namespace http = utils::http;
using http::HttpResult;

// Expected lists put this marker in front of reasoning text, because the reader sends reasoning
// and answer text through the same channel: a delta with reasoning_content "think" and content
// "say" must arrive as two messages, the marker plus "think", then "say".
const std::string kR = std::string(kReasoningMarker);

// Wraps a delta in one complete event, blank line included. The argument is pasted in as raw JSON,
// so it must already be valid and escaped. The event carries no finish_reason: a stream built only
// from these counts as cut unless "[DONE]" or a finished choice follows.
std::string event(const std::string& delta_json) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":" + delta_json + "}]}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// What one pass of the reader leaves behind. The messages are kept even when the status is an
// error, so a test can check which pieces got out before the failure.
struct Run {
  Status status;
  std::vector<std::string> messages;
  // Counters rather than flags, so that a hook called a second time shows up as 2.
  int first_events = 0;
  int first_contents = 0;
};

// Feeds the blocks in order; `abort_before` sets the flag just before that block is handed out.
Run run_stream(std::vector<std::string> blocks, std::optional<std::size_t> abort_before = std::nullopt,
               std::optional<http::HttpError> error_after = std::nullopt) {
  Run run;
  LlmAbortFlag flag;
  std::size_t next = 0;
  SseStreamIo io;
  io.next_block = [&]() -> HttpResult<std::optional<std::string>> {
    // `next` is still the index of the block about to be handed out. The block is returned all the
    // same after the flag is set, so the reader has to look at the flag again after the read to
    // keep that block's pieces from being delivered.
    if (abort_before && next == *abort_before) flag.aborted = true;
    if (next < blocks.size()) return std::optional<std::string>(blocks[next++]);
    // The error comes only once every block has been handed out, in place of the normal end of the
    // body.
    if (error_after) return tl::unexpected(*error_after);
    // A result holding an empty optional is the regular end of the body, as opposed to the error
    // above. `next` stays at the block count, so a further call would give the same answer.
    return std::optional<std::string>();
  };
  // Delivery succeeds here every time, so a failed status from this helper comes from the stream
  // itself. The refusing channel has a test of its own with its own callbacks.
  io.deliver = [&](const std::string& m) -> Status {
    run.messages.push_back(m);
    return Ok();
  };
  io.on_first_event = [&](const SsePieces&) { ++run.first_events; };
  io.on_first_content = [&](const std::string&) { ++run.first_contents; };
  // The callbacks capture locals by reference, so the whole stream has to be read within this
  // call.
  run.status = read_event_stream(io, flag);
  return run;
}

// Folds a status into one string so that tables can list success and error side by side: success
// reads "null", a failure reads as its text.
std::string outcome(const Status& status) { return status ? std::string("null") : std::string(status.error()); }

// Every way of cutting `text` into two blocks gives the same messages and the same outcome.
std::vector<std::string> messages_for_every_split(const std::string& text) {
  // The uncut run is the reference for all the cuts, and its messages are returned so that the
  // caller can hold them against its own table.
  const Run whole = run_stream({text});
  // Cuts fall on bytes, not characters, from after the first byte to before the last, so neither
  // block is empty. They therefore also land inside a multi-byte character, inside the byte-order
  // mark and between the CR and LF of one line end, which must still count as a single end.
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    const Run split = run_stream({text.substr(0, cut), text.substr(cut)});
    EXPECT_EQ(split.messages, whole.messages) << "cut at byte " << cut;
    EXPECT_EQ(outcome(split.status), outcome(whole.status)) << "cut at byte " << cut;
    // Stops at the first cut that differs; otherwise one fault could be reported again for nearly
    // every later byte.
    if (split.messages != whole.messages || outcome(split.status) != outcome(whole.status)) break;
  }
  return whole.messages;
}

// Covers how lines become messages, not how streams end: the loop appends "[DONE]" to each text,
// so every case must succeed, and cases that hold their own end marker show that what follows it
// is dropped.
TEST(SseStream, EventLinesToChannelMessages) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
  };
  // An event is complete as soon as its joined data lines close their JSON value, so a blank line
  // is not required; a blank line also discards lines that never became JSON. With two byte-order
  // marks the second stays glued to "data:", the field is not recognised and only "b" arrives. In
  // the bracket case the content is a quote followed by }}]}, so the first line closes nothing and
  // the second completes the event. A lone surrogate becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"answer pieces in order", event(R"({"content":"Hel"})") + event(R"({"content":"lo"})"), {"Hel", "lo"}},
      {"CRLF line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", {"a"}},
      {"CR line ends", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\r: c\rdata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\r",
       {"a", "b"}},
      {"line ends of all three kinds mixed", event(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\r\r" +
       "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\r\n\n", {"a", "b", "c"}},
      {"comments and other fields ignored", ": ping\nevent: x\nid: 3\nretry: 10\n" + event(R"({"content":"a"})"), {"a"}},
      {"reasoning before content", event(R"({"reasoning_content":"think","content":"say"})"), {kR + "think", "say"}},
      {"reasoning field name fallback", event(R"({"reasoning":"r"})"), {kR + "r"}},
      {"empty reasoning_content wins over reasoning", event(R"({"reasoning_content":"","reasoning":"r"})"), {}},
      {"role-only event sends nothing", event(R"({"role":"assistant"})"), {}},
      {"done marker with spaces ends the stream", event(R"({"content":"a"})") + "data:   [DONE]   \n" + event(R"({"content":"b"})"),
       {"a"}},
      {"no space after the colon", "data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n", {"x"}},
      {"with and without the space, mixed", "data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n" + event(R"({"content":"b"})"),
       {"a", "b"}},
      {"a leading byte-order mark", "\xEF\xBB\xBF" + event(R"({"content":"a"})"), {"a"}},
      {"only one byte-order mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBF" + event(R"({"content":"a"})") + event(R"({"content":"b"})"),
       {"b"}},
      {"an event over two data lines", "data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"ab\"}}]}\n\n", {"ab"}},
      {"an event over several lines with other fields among them",
       "event: message\r\ndata: {\"choices\":\r\nid: 4\r\ndata:[{\"delta\":\r\n: note\r\ndata\r\ndata:  {\"content\":\"c\"}}]}\r\n\r\n",
       {"c"}},
      {"brackets and escaped quotes inside a string neither end an event nor keep it open",
       "data: {\"choices\":[{\"delta\":{\"content\":\"\\\"}}]}\"\ndata: }}]}\n" + event(R"({"content":"b"})"),
       {"\"}}]}", "b"}},
      {"lines of one event that are no JSON are ignored together",
       "data: {\"choices\":\ndata: oops\n\n" + event(R"({"content":"a"})"), {"a"}},
      {"events without a blank line between them", "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"
       "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n", {"a", "b"}},
      {"[DONE] without the space", event(R"({"content":"a"})") + "data:[DONE]\n" + event(R"({"content":"b"})"), {"a"}},
      {"payload that is not JSON is ignored", "data: nope\n" + event(R"({"content":"a"})"), {"a"}},
      {"a second data: after the space is not a prefix", "data: data:{\"choices\":[{\"delta\":{\"content\":\"d\"}}]}\n", {}},
      {"empty choices and wrong types", "data: {\"choices\":[]}\n" + event(R"({"content":5})"), {}},
      {"multi-byte text", event(R"({"content":"Grüße € 字 😀"})"), {"Grüße € 字 😀"}},
      {"a lone surrogate escape keeps its text", event(R"({"content":"a\ud800b","reasoning_content":"\udc00r"})"),
       {kR + "\xEF\xBF\xBDr", "a\xEF\xBF\xBD" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.text + kDone;
    auto run = run_stream({text});
    // The text after << is evaluated only when the expectation fails, so error() is read only from
    // a status that holds one.
    EXPECT_TRUE(run.status.has_value()) << run.status.error();
    EXPECT_EQ(run.messages, c.expected);
    EXPECT_EQ(messages_for_every_split(text), c.expected);
  }
}

// A stream that breaks off is an error naming the cut, never a short answer passed off as whole; one
// that ends after a choice finished is whole even without "[DONE]".
TEST(SseStream, StreamsThatBreakOffFailAndFinishedOnesEndWell) {
  // Left without a line end on purpose: a case adds the blank line itself or uses this as the
  // unterminated last line of the body.
  const std::string finish = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}";
  // Two different cuts: the first is for data left over that does not form a whole event, the
  // second for a body whose events are all whole but where neither "[DONE]" nor a finished choice
  // was seen.
  const std::string cut_event(kStreamCutInEvent), cut_before_done(kStreamCutBeforeDone);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> expected;
    std::string outcome;
  };
  // A last line without its line end is still read if its JSON is whole: in the "choice not
  // finished" case "b" is delivered and only then the missing end is reported. The cut character
  // is two of the three bytes of a euro sign. A service error gives its message, with the code in
  // brackets when there is one ("Overloaded [overloaded]"); an error that is a plain string is
  // used as it stands, and one without a message is reported as its whole JSON. Pieces after the
  // error are not delivered.
  const std::vector<Case> cases = {
      {"[DONE] after the pieces", event(R"({"content":"a"})") + kDone, {"a"}, "null"},
      {"a finished choice without [DONE]", event(R"({"content":"a"})") + finish + "\n\n", {"a"}, "null"},
      {"a finished choice on a last line without its line end", event(R"({"content":"a"})") + finish, {"a"}, "null"},
      {"[DONE] on a last line without its line end", event(R"({"content":"a"})") + "data: [DONE]", {"a"}, "null"},
      {"closed in the middle of an event", event(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"con",
       {"a"}, cut_event},
      {"closed in the middle of a character", event(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"content\":\"\xE2\x82",
       {"a"}, cut_event},
      {"closed between events, no [DONE], no finished choice", event(R"({"content":"a"})") + event(R"({"content":"b"})"),
       {"a", "b"}, cut_before_done},
      {"a whole last line of a choice not finished", event(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
       {"a", "b"}, cut_before_done},
      {"a null finish reason is no finish", event(R"({"content":"a"})") + "data: {\"choices\":[{\"delta\":{},\"finish_reason\":null}]}\n\n",
       {"a"}, cut_before_done},
      {"an empty body", "", {}, cut_before_done},
      {"a role and nothing more", event(R"({"role":"assistant"})"), {}, cut_before_done},
      {"an event over two lines closed before its end", event(R"({"content":"a"})") + "data: {\"choices\":\n", {"a"},
       cut_event},
      {"a service error, then [DONE]",
       event(R"({"content":"a"})") + R"(data: {"error":{"message":"Overloaded","type":"server_error","code":"overloaded"}})" +
           "\n\n" + event(R"({"content":"b"})") + kDone,
       {"a"}, "Overloaded [overloaded]"},
      {"a service error without [DONE]", event(R"({"content":"a"})") + "data: {\"error\":\"context too long\"}\n\n",
       {"a"}, "context too long"},
      {"a service error on a last line without its line end", event(R"({"content":"a"})") + "data: {\"error\":{\"message\":\"m\"}}",
       {"a"}, "m"},
      {"a service error over two lines", "data: {\"error\":\ndata: {\"message\":\"late\"}}\n\n", {}, "late"},
      {"a service error without a message", "data: {\"error\":{\"type\":\"server_error\"}}\n\n", {},
       R"({"error":{"type":"server_error"}})"},
      {"a null error beside a choice is no error",
       "data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}],\"error\":null}\n\n", {"a"}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text goes in as it is, without the "[DONE]" that the previous test appends, since the
    // way the body ends is what decides the outcome here.
    const auto run = run_stream({c.text});
    EXPECT_EQ(run.messages, c.expected);
    EXPECT_EQ(outcome(run.status), c.outcome);
    if (!c.text.empty()) {
      EXPECT_EQ(messages_for_every_split(c.text), c.expected);
    }
  }
}

// The role-only event counts as the first event but not as first content, so the two hooks fire on
// different events. The status is not checked: the body has no "[DONE]" and no finished choice, so
// it ends as a cut stream.
TEST(SseStream, FirstEventAndFirstContentAreReportedOnce) {
  auto run = run_stream({event(R"({"role":"assistant"})") + event(R"({"content":"a"})") + event(R"({"content":"b"})")});
  EXPECT_EQ(run.first_events, 1);
  EXPECT_EQ(run.first_contents, 1);
  EXPECT_EQ(run.messages, (std::vector<std::string>{"a", "b"}));
}

TEST(SseStream, InvalidBytesBecomeReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8, so it is replaced even though it is the last byte of its
  // block and more input follows.
  auto run = run_stream({"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff", "b\"}}]}\n"});
  // The literal is split before the b because a hex escape takes in every hex digit that follows
  // it.
  EXPECT_EQ(run.messages, (std::vector<std::string>{"a\xEF\xBF\xBD" "b"}));
}

// With `abort_before` at 1 the first block is read normally and the flag goes up while the second
// is handed out, so "b" must not appear. The body is also short of its end marker, yet the status
// is a success: the call's own abort takes precedence over the cut.
TEST(SseStream, AbortStopsBeforeTheNextBlockAndAnswersNull) {
  auto run = run_stream({event(R"({"content":"a"})"), event(R"({"content":"b"})"), event(R"({"content":"c"})")}, 1);
  EXPECT_TRUE(run.status.has_value());
  EXPECT_EQ(run.messages, (std::vector<std::string>{"a"}));
}

TEST(SseStream, ReadErrorsAndTransfersStoppedByTheHostFailTheCall) {
  http::HttpError broken;
  broken.kind = http::HttpError::Kind::kRead;
  broken.summary = "Failure when receiving data from the peer";
  broken.cause = "connection reset";
  auto failed = run_stream({event(R"({"content":"a"})")}, std::nullopt, broken);
  ASSERT_FALSE(failed.status.has_value());
  // The text is built from the outside in: the stage that failed, then the summary and the cause
  // of the transport error, joined by bars. The piece that came before the error stays delivered.
  EXPECT_EQ(failed.status.error(),
            "Stream read error: error reading response body | Failure when receiving data from the peer | connection reset");
  EXPECT_EQ(failed.messages, (std::vector<std::string>{"a"}));

  // A transfer stopped by the host (every outward request ends at the end of its input), not by the
  // call's own abort: the answer is cut, and the call says so.
  http::HttpError stopped;
  // The abort flag of the call stays unset in this run. That is the difference from the quiet end
  // of an aborted stream: the same kind of stop without the flag has to surface as an error.
  stopped.kind = http::HttpError::Kind::kAborted;
  auto cut = run_stream({event(R"({"content":"a"})")}, std::nullopt, stopped);
  ASSERT_FALSE(cut.status.has_value());
  EXPECT_EQ(cut.status.error(), "LLM_REQUEST_ABORTED");
  EXPECT_EQ(cut.status.error().code, ErrorCode::cancelled);
}

// A channel the interface no longer reads ends the call with the channel's error; nothing more is
// sent on it.
TEST(SseStream, AChannelThatCannotTakeAMessageEndsTheCall) {
  LlmAbortFlag flag;
  // Two pieces share the first block, so the test can tell apart stopping at the failed piece and
  // stopping only at the next read.
  std::vector<std::string> blocks = {event(R"({"content":"a"})") + event(R"({"content":"b"})"),
                                     event(R"({"content":"c"})")};
  std::size_t next = 0;
  int offered = 0;
  SseStreamIo io;
  io.next_block = [&]() -> HttpResult<std::optional<std::string>> {
    if (next < blocks.size()) return std::optional<std::string>(blocks[next++]);
    return std::optional<std::string>();
  };
  // The reader puts "Channel send failed: " before this text. Only the read and deliver callbacks
  // are set here; the hooks for first event and first content keep their defaults.
  io.deliver = [&](const std::string&) -> Status {
    ++offered;
    return Err("Broken pipe");
  };
  auto status = read_event_stream(io, flag);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Channel send failed: Broken pipe");
  // A count of 2 would mean that "b", already read along with "a", was still offered to the broken
  // channel.
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(next, 1u);  // the stream is not read any further
}

// A line that never ends is not held beyond the limit of an event line, nor an event beyond its own.
TEST(SseStream, ALineLongerThanItsLimitFailsTheCall) {
  // One MiB of spaces with no line end in it, so each block only makes the open line longer.
  const std::string block(1 << 20, ' ');
  std::vector<std::string> blocks = {"data: {\"choices\":[{\"delta\":{\"content\":\""};
  // With the 4 MiB limit this adds 4 + 1 = 5 blocks, so the line passes the limit before the input
  // runs out. Without the check the run would end as a cut event instead.
  for (std::size_t i = 0; i < kMaxSseLineBytes / block.size() + 1; ++i) blocks.push_back(block);
  auto run = run_stream(blocks);
  ASSERT_FALSE(run.status.has_value());
  EXPECT_EQ(run.status.error(), "Stream read error: an event line exceeds the 4 MiB limit");
  // A complete line of that length in one block is refused the same way.
  auto whole = run_stream({"data: \"" + std::string(kMaxSseLineBytes, 'x') + "\"\n"});
  // The payload alone is as long as the limit; the field name, the space and the two quotes add 8
  // bytes, which puts the line past it although its end arrives in the same block.
  ASSERT_FALSE(whole.status.has_value());
  EXPECT_EQ(whole.status.error(), "Stream read error: an event line exceeds the 4 MiB limit");
  // Nor is an event whose data lines, each within the limit, never close their value.
  std::vector<std::string> lines = {"data: {\"choices\":[{\"delta\":{\"content\":\"\n"};
  // Each line is 1 MiB plus a few bytes and so passes the line check. The string opened by the
  // first line is never closed, so the lines pile up in one event, and five of them exceed its
  // limit.
  const std::string line = "data: " + std::string(std::size_t{1} << 20, 'x') + "\n";
  for (std::size_t i = 0; i < kMaxSseLineBytes / (std::size_t{1} << 20) + 1; ++i) lines.push_back(line);
  // This local hides the event() helper for the rest of the test.
  auto event = run_stream(lines);
  ASSERT_FALSE(event.status.has_value());
  EXPECT_EQ(event.status.error(), "Stream read error: an event exceeds the 4 MiB limit");
}

TEST(Utf8StreamDecoder, JoinsCharactersSplitBetweenBlocks) {
  const std::string text = "é€😀";
  // The text has 2 + 3 + 4 = 9 bytes, and the cuts run from 0 to 9 inclusive, so an empty first or
  // second block is covered too.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8StreamDecoder d;
    std::string out = d.decode(text.substr(0, cut));
    out += d.decode(text.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, text) << cut;
  }
  Utf8StreamDecoder d;
  // E2 82 are the first two of three bytes of a character. They could still be completed by the
  // next block, so they are held back and only "ab" comes out.
  EXPECT_EQ(d.decode("ab\xe2\x82"), "ab");
  // At the end of the input the two held bytes become one replacement character, not two. The
  // decoder is then used again below, so finish() must leave nothing behind.
  EXPECT_EQ(d.finish(), "\xEF\xBF\xBD");
  // After E0 the second byte must lie between A0 and BF, so 80 can never complete it. Each of the
  // two bytes is replaced on its own and the x follows at once.
  EXPECT_EQ(d.decode("\xe0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBDx");  // an overlong start is not held back
}

// ---------------------------------------------------------------------------------------------

TEST(AbortRegistry, AbortByIdReachesOnlyThatCall) {
  // The registrations must stay in named variables: each holds the guard that removes its call
  // from the registry when it is destroyed.
  auto a = register_llm_abort_flag(std::string("req-a"));
  auto b = register_llm_abort_flag(std::string("req-b"));
  // An id that nobody registered must be ignored, not taken as a request to stop everything.
  abort_llm_requests(std::string("unknown"));
  EXPECT_FALSE(a.flag->is_set());
  abort_llm_requests(std::string("req-a"));
  EXPECT_TRUE(a.flag->is_set());
  EXPECT_FALSE(b.flag->is_set());
  abort_llm_requests(std::nullopt);
  EXPECT_TRUE(b.flag->is_set());
}

TEST(AbortRegistry, CallsWithoutIdGetAnInternalIdAndAreReachedByAbortAll) {
  auto r = register_llm_abort_flag(std::nullopt);
  // A result of 0 from rfind with start position 0 means that the id begins with this prefix.
  EXPECT_EQ(r.guard.request_id().rfind("internal-", 0), 0u);
  // The process id is part of the generated id.
  EXPECT_NE(r.guard.request_id().find("-" + std::to_string(::getpid())), std::string::npos);
  EXPECT_EQ(count_llm_requests_registered(r.guard.request_id()), 1u);
  abort_llm_requests(std::nullopt);
  EXPECT_TRUE(r.flag->is_set());

  auto empty = register_llm_abort_flag(std::string(""));
  EXPECT_EQ(empty.guard.request_id(), "");
}

TEST(AbortRegistry, GuardRemovesOnlyItsOwnCall) {
  {
    // Registered in a scope of its own, so that the guard has already run when the count is taken.
    auto done = register_llm_abort_flag(std::string("req-ended"));
  }
  EXPECT_EQ(count_llm_requests_registered("req-ended"), 0u);

  // Calls that share an id are all kept; whichever ends first, the others stay registered.
  for (const bool older_ends_first : {true, false}) {
    SCOPED_TRACE(older_ends_first);
    // Held by pointer so that either one can be ended first; plain locals would only ever be
    // destroyed in reverse order.
    auto older = std::make_unique<LlmAbortRegistration>(register_llm_abort_flag(std::string("same")));
    auto newer = std::make_unique<LlmAbortRegistration>(register_llm_abort_flag(std::string("same")));
    EXPECT_EQ(count_llm_requests_registered("same"), 2u);
    // The flag of the call that outlives the other. Removing by id alone would take both calls
    // out, and the abort below would then miss this one.
    LlmAbortFlagPtr staying = older_ends_first ? newer->flag : older->flag;
    (older_ends_first ? older : newer).reset();
    EXPECT_EQ(count_llm_requests_registered("same"), 1u);
    abort_llm_requests(std::nullopt);
    EXPECT_TRUE(staying->is_set());  // the call still running is reached
    (older_ends_first ? newer : older).reset();
    EXPECT_EQ(count_llm_requests_registered("same"), 0u);
  }
}

TEST(AbortRegistry, CallsSharingAnIdAreAllStopped) {
  struct Case {
    const char* what;
    std::optional<std::string> abort_id;
    bool dup_stopped;
    bool other_stopped;
  };
  // `dup_stopped` is expected of both calls that share the id, `other_stopped` of the call
  // registered under a different one.
  const std::vector<Case> cases = {
      {"abort by the shared id", std::string("dup"), true, false},
      {"abort without id", std::nullopt, true, true},
      {"abort by another id", std::string("unknown"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Registered afresh in each round: the guards end with the loop body, so no flag set by one
    // case is seen by the next.
    auto older = register_llm_abort_flag(std::string("dup"));
    auto newer = register_llm_abort_flag(std::string("dup"));
    auto other = register_llm_abort_flag(std::string("other"));
    abort_llm_requests(c.abort_id);
    EXPECT_EQ(older.flag->is_set(), c.dup_stopped);
    EXPECT_EQ(newer.flag->is_set(), c.dup_stopped);
    EXPECT_EQ(other.flag->is_set(), c.other_stopped);
  }
  // An abort by id, then one without: nothing is left running (the older call was once missed).
  auto older = register_llm_abort_flag(std::string("dup"));
  auto newer = register_llm_abort_flag(std::string("dup"));
  abort_llm_requests(std::string("dup"));
  abort_llm_requests(std::nullopt);
  EXPECT_TRUE(older.flag->is_set());
  EXPECT_TRUE(newer.flag->is_set());
}

// The registry does not remember an abort for an id that is not registered yet. Whoever aborts a
// call that is just starting has to repeat the abort until it takes effect.
TEST(AbortRegistry, AbortBeforeRegistrationDoesNotTouchTheLaterCall) {
  abort_llm_requests(std::string("late"));
  auto r = register_llm_abort_flag(std::string("late"));
  EXPECT_FALSE(r.flag->is_set());
}

TEST(AbortRegistry, AbortWaitsForAPieceBeingDelivered) {
  auto r = register_llm_abort_flag(std::string("busy"));
  std::atomic<bool> delivering{false};
  std::atomic<bool> delivered{false};
  std::thread call([&] {
    // Stands in for a call that is handing a piece to its channel, which holds this mutex
    // meanwhile.
    std::lock_guard delivery(r.flag->delivery);
    // Set only after the lock is held. The main thread waits for it, so the abort cannot slip in
    // before the delivery has begun.
    delivering = true;
    // Keeps the lock long enough for the abort to arrive during the delivery. `delivered` is set
    // before the lock is released, so an abort that did not wait would most likely return while it
    // is still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delivered = true;
  });
  while (!delivering) std::this_thread::yield();
  abort_llm_requests(std::string("busy"));
  EXPECT_TRUE(delivered.load());  // the abort returned only after the piece was out
  // The check above is an EXPECT, which does not leave the test, so the join is reached even on
  // failure; destroying a thread that is still joinable would terminate the process.
  call.join();
}

}  // namespace
}  // namespace papyrel::llm

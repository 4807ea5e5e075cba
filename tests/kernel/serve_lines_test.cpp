// The serve protocol's input side: the line reader and the request decoder, fed hostile input.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/serve_lines.h"

namespace papyrel::kernel {
namespace {

using nlohmann::json;
using Kind = RequestLineReader::Line::Kind;

// The request object and its "args" object add two levels to the given number, so 510 makes 512 in
// all and 511 makes 513. The raw string leaves both objects open and the final braces close them.
std::string nested_args(std::size_t levels) {
  return R"({"id":5,"cmd":"greet","args":{"name":"x","deep":)" + std::string(levels, '[') +
         std::string(levels, ']') + "}}";
}

// A string literal with its embedded NUL bytes.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  // The array length includes the closing NUL, hence N - 1. Building the string from a plain
  // pointer would stop at the first embedded NUL.
  return std::string(literal, N - 1);
}

struct ReadLine {
  Kind kind;
  std::string text;
  bool operator==(const ReadLine&) const = default;
};

// The text is cut to 40 bytes so that a failed check on a very long line stays readable.
std::ostream& operator<<(std::ostream& os, const ReadLine& l) {
  return os << (l.kind == Kind::Text ? "Text" : l.kind == Kind::TooLong ? "TooLong" : "End") << " '"
            << l.text.substr(0, 40) << "'";
}

// Writes `chunks` into a pipe one after another (each a write of its own) while the reader reads.
std::vector<ReadLine> read_all(const std::vector<std::string>& chunks, std::size_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writing happens on its own thread because a pipe holds a limited amount. A larger write would
  // block forever if the same thread had to read it afterwards.
  std::thread writer([&] {
    for (const auto& chunk : chunks) {
      std::size_t off = 0;
      while (off < chunk.size()) {
        // write may take fewer bytes than offered, so the loop goes on from where it stopped.
        ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
    }
    ::close(fds[1]);
  });
  RequestLineReader reader(fds[0], limit);
  std::vector<ReadLine> lines;
  // The bound ends the loop even if the reader never reports End; the comparison with the expected
  // lines then fails.
  for (int guard = 0; guard < 100; ++guard) {
    auto line = reader.next();
    lines.push_back({line.kind, line.text});
    if (line.kind == Kind::End) break;
  }
  // The writer uses fds and chunks by reference, so it must finish before this function returns.
  // The read end is closed after that, since writing to a pipe without a reader raises SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return lines;
}

TEST(RequestLineReader, SplitsLinesAndSkipsLinesPastTheLimit) {
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<ReadLine> expected;
  };
  const std::string x100(100, 'x');
  std::vector<std::string> dribble;
  // The 100 bytes arrive as 14 pieces of 7 and one of 2, each shorter than the limit. The reader
  // must therefore add up the length across reads, and find the end of the line in a later piece.
  for (std::size_t i = 0; i < x100.size(); i += 7) dribble.push_back(x100.substr(i, 7));
  dribble.push_back("\nok\n");
  // With the limit of 16 used below, 16 bytes are still a line and 17 are not. A line that is too
  // long is reported once with empty text, and reading goes on after its line feed or ends with
  // the input. A blank line is a line of its own, and a CR before the line feed is removed.
  const std::vector<Case> cases = {
      {"plain lines, CR LF, last line without a line feed",
       {"a\nbb\r\n", "ccc"},
       {{Kind::Text, "a"}, {Kind::Text, "bb"}, {Kind::Text, "ccc"}, {Kind::End, ""}}},
      {"a line of exactly the limit", {"0123456789abcdef\n"}, {{Kind::Text, "0123456789abcdef"}, {Kind::End, ""}}},
      {"one byte past the limit, then a good line",
       {"0123456789abcdefg\nnext\n"},
       {{Kind::TooLong, ""}, {Kind::Text, "next"}, {Kind::End, ""}}},
      {"a long line arriving in small chunks", dribble, {{Kind::TooLong, ""}, {Kind::Text, "ok"}, {Kind::End, ""}}},
      {"a long last line without a line feed", {std::string(40, 'y')}, {{Kind::TooLong, ""}, {Kind::End, ""}}},
      {"blank lines", {"\n\r\n"}, {{Kind::Text, ""}, {Kind::Text, ""}, {Kind::End, ""}}},
      {"no input", {}, {{Kind::End, ""}}},
      {"a NUL byte and invalid UTF-8 pass through",
       {bytes_of("a\0b\xff\n")},
       {{Kind::Text, bytes_of("a\0b\xff")}, {Kind::End, ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all(c.chunks, 16), c.expected) << c.what;
}

// VmHWM is the highest resident size the process has reached, in kB. stoul skips the blanks before
// the number and stops at the unit. If the entry is missing the result is 0.
std::size_t peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// A line far past the real limit is skipped without being held: the reader never keeps more than
// the limit, and the next line is read normally.
TEST(RequestLineReader, DoesNotHoldALineLongerThanTheLimit) {
  bool peak_reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    // Writing 5 here makes Linux reset the peak to the current size. Without that, a larger peak
    // from an earlier test could hide what the reader holds.
    clear << "5";
    // The stream buffers its output, so a refused write shows in its state only after the flush.
    clear.flush();
    peak_reset = static_cast<bool>(clear);
  }
  const std::size_t before_kb = peak_resident_kb();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'z');
    // 100 chunks of 1 MiB form one line of 100 MiB, with no line feed until the tail.
    for (int i = 0; i < 100; ++i)
      for (std::size_t off = 0; off < chunk.size();) {
        ssize_t n = ::write(fds[1], chunk.data() + off, chunk.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    const std::string tail = "\n{\"id\":1}\n";
    if (::write(fds[1], tail.data(), tail.size()) < 0) return;
    ::close(fds[1]);
  });
  RequestLineReader reader(fds[0]);
  auto first = reader.next();
  auto second = reader.next();
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(first.kind, Kind::TooLong);
  EXPECT_EQ(second.kind, Kind::Text);
  EXPECT_EQ(second.text, "{\"id\":1}");
  if (peak_reset) {
    // The shift turns the limit from bytes into kB, the unit of the measurement, and 16 * 1024 kB
    // allow 16 MiB on top of it.
    EXPECT_LT(peak_resident_kb() - before_kb, (kMaxRequestLineBytes >> 10) + 16 * 1024)
        << "the reader held more than the line limit";
  }
}

TEST(DecodeRequestLine, HostileLinesAreReasonsNotCrashes) {
  struct Case {
    const char* what;
    std::string line;
    const char* reason;  // nullptr: decodes
  };
  const std::string big_integer(5000, '9');
  // 1e400 is beyond the range of a double, whose maximum is about 1.8e308, while 1e300 and 2^64
  // fit and decode. Columns count from 1: in {"id":8,"cmd":"greet"} the closing brace is byte 22,
  // so the NUL after it is at column 23.
  const std::vector<Case> cases = {
      {"1e400 as id", R"({"id":1e400,"cmd":"greet","args":{"name":"x"}})", "number overflow parsing '1e400'"},
      {"1e400 as topK", R"({"id":2,"cmd":"semantic_search","args":{"query":"x","topK":1e400}})",
       "number overflow parsing '1e400'"},
      {"1e999 as a string argument", R"({"id":3,"cmd":"greet","args":{"name":1e999}})",
       "number overflow parsing '1e999'"},
      {"5000-digit integer", R"({"id":4,"cmd":"semantic_search","args":{"query":"x","topK":)" + big_integer + "}}",
       "number overflow parsing '9999"},
      {"100,000 levels", nested_args(100000), "nesting deeper than 512 levels"},
      {"1,000,000 levels", nested_args(1000000), "nesting deeper than 512 levels"},
      {"513 levels", nested_args(511), "nesting deeper than 512 levels"},
      {"512 levels", nested_args(510), nullptr},
      {"invalid UTF-8", "{\"id\":7,\"cmd\":\"greet\",\"args\":{\"name\":\"\xff\xfe\"}}", "ill-formed UTF-8 byte"},
      {"NUL in a string", bytes_of("{\"id\":8,\"cmd\":\"greet\",\"args\":{\"name\":\"a\0b\"}}"),
       "NUL byte at column 40"},
      // The reader would take the NUL for the end of the input and run the request before it.
      {"NUL after the object", bytes_of("{\"id\":8,\"cmd\":\"greet\"}\0{\"id\":9}"), "NUL byte at column 23"},
      {"not an object", "[1,2]", "expected a JSON object"},
      {"id of the wrong type", R"({"id":{"a":1},"cmd":"greet"})", "\"id\" must be a number or a string"},
      {"no command", R"({"id":1})", "\"cmd\" must be a string"},
      // Numbers a double holds are the command layer's business, which keeps its own message.
      {"1e300 as topK", R"({"id":9,"cmd":"semantic_search","args":{"query":"x","topK":1e300}})", nullptr},
      {"2^64 as topK", R"({"id":9,"cmd":"semantic_search","args":{"topK":18446744073709551616}})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_request_line(c.line);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.what << ": " << r.error();
    // The bound matters for the 5000-digit number and the deeply nested lines, where quoting the
    // input whole would make the reason as long as the request.
    EXPECT_LE(r.error().size(), 303u) << c.what << ": the reason repeats the line";
  }
}

// A member of the request given twice refuses the whole line: the reader keeps the later one, and a
// line that names two commands, two ids or two argument objects runs nothing rather than a guess.
TEST(DecodeRequestLine, RefusesAMemberOfTheRequestGivenTwice) {
  std::string many_inner_duplicates = R"({"id":1,"args":{"body":{)";
  // Each round adds one key twice, such as "k0":1,"k0":2, and ends with a comma. The "end" member
  // after the loop takes up the last comma so that the JSON stays valid.
  for (int i = 0; i < 100; ++i) many_inner_duplicates += fmt::format(R"("k{}":1,"k{}":2,)", i, i);
  // The repeated "cmd" comes after a hundred harmless repeats and must still be found and reported
  // in their place.
  many_inner_duplicates += R"("end":0}},"cmd":"create_paper_library","cmd":"delete_paper_library"})";
  struct Case {
    const char* what;
    std::string line;
    const char* duplicate;  // nullptr: decodes
  };
  const std::vector<Case> cases = {
      {"cmd twice", R"({"id":1,"cmd":"create_paper_library","args":{"libraryName":"L"},"cmd":"delete_paper_library"})",
       "cmd"},
      {"id twice", R"({"id":4,"id":5,"cmd":"list_paper_libraries"})", "id"},
      {"args twice", R"({"id":1,"cmd":"greet","args":{"name":"a"},"args":{"name":"b"}})", "args"},
      {"bytes twice", R"({"id":1,"cmd":"greet","bytes":"AA","bytes":"AQ"})", "bytes"},
      {"the same key spelled with an escape", R"({"id":1,"cmd":"greet","cmd":"other"})", "cmd"},
      {"after a hundred keys given twice inside the arguments", many_inner_duplicates, "cmd"},
      // Keys given twice inside the arguments are the command layer's to refuse, record by record.
      {"a key twice inside the arguments", R"({"id":1,"cmd":"greet","args":{"name":"a","name":"b"}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_request_line(c.line);
    if (c.duplicate == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // A key repeated inside the arguments does not refuse the line but is listed. Its path
      // starts at the arguments object, so it is "/name" and not "/args/name".
      EXPECT_EQ(r->duplicate_args, std::vector<std::string>{"/name"});
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fmt::format("duplicate key `{}`", c.duplicate));
  }
}

TEST(DecodeRequestLine, KeepsTheIdAsSentAndTheArguments) {
  auto r = decode_request_line(R"({"cmd":"greet", "id" : 1e2 ,"args":{"name":"x","n":[1,{"k":null}]}})");
  ASSERT_TRUE(r) << r.error();
  // The id is kept as the text that was sent, without the blanks around it. Going through a number
  // would turn 1e2 into another spelling of 100.
  EXPECT_EQ(r->id, "1e2");
  EXPECT_EQ(r->cmd, "greet");
  EXPECT_FALSE(r->bytes_payload);
  EXPECT_EQ(r->args, json::parse(R"({"name":"x","n":[1,{"k":null}]})"));

  auto bytes = decode_request_line(R"({"id":"a","cmd":"greet","bytes":"AAEC","args":{"name":"x"}})");
  ASSERT_TRUE(bytes);
  // The quotes are part of the kept text, so the string id "5" and the number id 5 stay different.
  EXPECT_EQ(bytes->id, "\"a\"");
  EXPECT_TRUE(bytes->bytes_payload);

  auto no_args = decode_request_line(R"({"id":3,"cmd":"list_documents"})");
  ASSERT_TRUE(no_args);
  // Without "args" the request gets an empty object rather than null.
  EXPECT_EQ(no_args->args, json::object());

  auto big = decode_request_line(R"({"id":9,"cmd":"semantic_search","args":{"topK":1e300}})");
  ASSERT_TRUE(big);
  // The value is passed on as a floating point number, neither refused nor turned into an integer.
  EXPECT_TRUE(big->args["topK"].is_number_float());
}

}  // namespace
}  // namespace papyrel::kernel

// The input side of `papyrel serve`: request lines read from a file descriptor in bounded chunks,
// and each line decoded into the parts of a call or the reason it is not a request. Neither step
// can end the process on hostile input: a line is never held beyond its limit, nesting is never
// followed past its limit, and numbers the reader cannot represent are a reason like any other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_strict.h"
#include "utils/result.h"

namespace papyrel::kernel {

// Longest request line that is read; a longer one is skipped to its end and answered as too long.
inline constexpr std::size_t kMaxRequestLineBytes = std::size_t{64} << 20;
// Deepest nesting of objects and arrays in a request: that of all JSON from outside.
inline constexpr std::size_t kMaxRequestDepth = utils::kMaxJsonDepth;

class RequestLineReader {
 public:
  struct Line {
    enum class Kind { Text, TooLong, End };
    Kind kind = Kind::End;
    std::string text;  // Text: the line without its line feed and a carriage return before it
  };

  // With `wake_fd`, the input also ends once that descriptor becomes readable (the host's way of
  // ending a read that waits on a peer who no longer reads the answers).
  explicit RequestLineReader(int fd, std::size_t max_line_bytes = kMaxRequestLineBytes, int wake_fd = -1);

  // The next line. A last line without a line feed still counts; a read error ends the input.
  Line next();

 private:
  bool fill();
  // The line ending at `end` (its line feed, if any, before `next`), or TooLong.
  Line take_line(std::size_t end, std::size_t next);

  int fd_;
  int wake_fd_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the current line begins in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
  bool discarding_ = false;  // inside a line that is too long
  bool end_ = false;
};

struct ServeRequest {
  std::string id;  // the id's JSON text exactly as sent
  std::string cmd;
  bool bytes_payload = false;  // the request carried "bytes" instead of "args"
  nlohmann::json args;         // the "args" value, an empty object when there is none
  // JSON pointers, relative to "args", of the members whose key their object already held (the
  // value keeps the later one); the command layer refuses them where a record is decoded.
  std::vector<std::string> duplicate_args;
};

// The memory a decoded request may hold: a few times its line, whatever the line's shape (a list
// of tiny elements such as [{},{},...] would otherwise cost some thirty times its text).
inline constexpr std::size_t request_memory_limit(std::size_t line_bytes) {
  return 4 * line_bytes + (std::size_t{1} << 20);
}

// Lines at least this long are large: the host gives their memory back to the system once they
// are answered.
inline constexpr std::size_t kLargeRequestLineBytes = std::size_t{1} << 20;

// The duplicate paths of a whole request (from the bounded parse) that lie inside "args",
// relative to it. A member of the request itself given twice ("/args", "/cmd") is not among them:
// decode_request_line refuses the whole line.
std::vector<std::string> args_duplicates(const std::vector<std::string>& request_duplicates);

// Decodes one request line. The error is the reason that follows "invalid request: ", among them
// "the value needs more than {} bytes of memory" past request_memory_limit and "duplicate key
// `{key}`" for a member of the request ("id", "cmd", "args", ...) given twice: as strict as the
// arguments, so that nothing runs that the sender may not have meant.
Result<ServeRequest> decode_request_line(std::string_view line);

}  // namespace papyrel::kernel

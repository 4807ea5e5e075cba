// The private protocol between the host and a PDF worker process: length-prefixed frames over the
// worker's standard input (host to worker) and standard output (worker to host). A frame is four
// bytes of length (little-endian, counting what follows), one byte of kind and the payload.
//
// Host to worker: a job, and the answer to each call the job makes. Worker to host: the word that it
// took the job (sent before any of the job's work, so that a worker found dead before it is known
// not to have begun), events (the job's progress and its log lines), calls that wait for the host's
// answer (storing a file the host owns), and the job's outcome, which ends the job. A worker that
// finds its memory exhausted as it dies sends the memory frame first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/worker/wire.h"
#include "utils/result.h"

namespace papyrel::pdf::worker {

enum class FrameKind : std::uint8_t {
  job = 'J',      // host: JobHeader then the job's arguments
  started = 'S',  // worker: the job was read and is about to run (no payload)
  answer = 'A',   // host: the answer to a call (ok flag, value or error text)
  event = 'E',    // worker: event name and payload
  call = 'C',     // worker: call name and payload; the job waits for the answer
  outcome = 'O',  // worker: OutcomeKind, error code, the value or text, and whether the worker ends
  memory = 'M',   // worker: its memory ran out as it died (the page then read alone, 4 bytes LE, if any)
};

enum class OutcomeKind : std::uint8_t {
  value = 0,   // the job's result bytes
  error = 1,   // the job's error text
  panic = 2,   // the job threw; the exception's text
  memory = 3,  // the job ran out of memory
};

// What a job frame carries before the job's own arguments: the job and the host's state of the
// moment that the job may depend on (the worker takes it over before running the job).
struct JobHeader {
  std::string kind;
  std::string name;
  std::uint64_t limit_ms = 0;
  std::uint64_t budget_bytes = 0;
  std::vector<std::string> environment;  // "NAME=value", the host's whole environment
  std::string working_dir;
  std::optional<std::string> resource_dir;
  std::optional<std::string> tokenizer_resource_dir;
  std::optional<std::string> app_data_dir;
  std::optional<std::string> executable;  // the host program's path
};

template <class IO>
void wire_fields(IO& io, JobHeader& h) {
  io(h.kind, h.name, h.limit_ms, h.budget_bytes, h.environment, h.working_dir, h.resource_dir,
     h.tokenizer_resource_dir, h.app_data_dir, h.executable);
}

// The event a job sends for a line of the host's app log (a limit that ended part of its work).
inline constexpr const char* kLogEvent = "log";

struct Frame {
  FrameKind kind = FrameKind::job;
  std::string payload;
};

// The largest frame a worker accepts from the host (job arguments are page texts at most).
inline constexpr std::size_t kMaxJobFrameBytes = std::size_t{256} << 20;

// Writes the whole frame; `deadline` bounds the wait for room in the pipe (none: wait as long as it
// takes). Errors: the system's text, "timed out".
Status write_frame(int fd, FrameKind kind, std::string_view payload,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The bytes of a frame as write_frame sends them.
std::string frame_bytes(FrameKind kind, std::string_view payload);

// Collects frames from a pipe as bytes arrive.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

  enum class Status { frame, more, closed, too_large, failed };
  // Reads what the pipe holds (once; blocking only when `fd` blocks) and reports the first complete
  // frame in `out`, else whether more bytes are needed or the pipe ended.
  Status read_from(int fd, Frame& out);
  // A frame already complete in the buffer, without reading.
  bool next(Frame& out);
  bool has_partial() const { return !buffer_.empty(); }

 private:
  std::size_t max_frame_bytes_;
  std::string buffer_;
  bool too_large_ = false;
};

// Blocks until a whole frame arrives; nothing at the end of the pipe or on a failure.
std::optional<Frame> read_frame_blocking(int fd, FrameReader& reader);

}  // namespace papyrel::pdf::worker

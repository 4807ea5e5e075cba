// A scripted web server on 127.0.0.1 for the tests and benchmarks that need a misbehaving peer
// (PDF downloads, language-model and scholarly endpoints). Each path (the query is ignored)
// answers what the test put there: a PDF, an HTML page, an error status, a redirect, a head that
// never comes, a body that trickles in forever, a body longer than it says, ... Paths without a
// script answer 404. Every request is recorded with its body. One request per connection; every
// wait is bounded and ends when the client leaves or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace papyrel::testing {

struct FakeReply {
  int status = 200;
  // The status line as sent, without its line end; by default "HTTP/1.1 <status> Scripted".
  std::string status_line;
  std::chrono::milliseconds head_delay{0};  // silence before the response head
  std::string content_type = "application/pdf";  // no header when empty
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: `body`, then `filler_bytes` spaces, then `tail`.
  std::string body;
  std::uint64_t filler_bytes = 0;
  std::string tail;
  // Content-Length: the body's size, this value instead, or none (the body then ends when the
  // connection closes).
  bool announce_length = true;
  std::optional<std::uint64_t> announced_length;
  // With an interval, the body is sent `drip_bytes` at a time with this pause in between; with
  // `endless`, runs of spaces keep coming until the client leaves or the server stops.
  std::chrono::milliseconds drip_interval{0};
  std::size_t drip_bytes = 1;
  bool endless = false;
  // With a count, the body is `body` and then this many zero bytes, compressed with gzip while it
  // is sent (never held whole) and framed by the chunked coding, for a reply whose few megabytes
  // on the wire decode to gigabytes. The headers naming the codings are the route's own
  // ("Transfer-Encoding: gzip, chunked"); set announce_length to false.
  std::uint64_t gzip_zero_bytes = 0;
};

// A redirect to `location` (absolute or relative).
FakeReply redirect_reply(std::string location, int status = 302);

// A JSON body ("application/json") with the given status.
FakeReply json_reply(std::string body, int status = 200);
// A JSON reply that opens with `start` and never ends: spaces follow, 64 KiB at a time, as fast as
// the client reads, until it leaves.
FakeReply endless_json_reply(int status, std::string start);

// A PDF whose body never ends: its header, then a few bytes every 10 ms until the client leaves.
FakeReply endless_pdf_reply();

// A small but complete PDF body of `bytes` bytes (at least 100): "%PDF-1.4" first, "%%EOF" last.
std::string minimal_pdf_body(std::size_t bytes = 200);

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // the whole request head
  std::string body;    // the body its Content-Length announced (as far as it arrived)
};

class FakePdfServer {
 public:
  FakePdfServer();
  ~FakePdfServer();
  FakePdfServer(const FakePdfServer&) = delete;
  FakePdfServer& operator=(const FakePdfServer&) = delete;

  int port() const { return port_; }
  void route(const std::string& path, FakeReply reply);
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // True while no connection accepted so far is still being served. Connections are accepted in the
  // order they were made: once a request made after others has been answered and the server is
  // idle, every earlier request has been recorded.
  bool idle() const;
  // "127.0.0.1:<port>", the endpoint a test seam allows.
  std::string endpoint() const;

 private:
  void accept_loop();
  void serve(int fd);
  std::optional<FakeReply> reply_for(const std::string& path) const;

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> routes_;
  std::vector<RecordedRequest> requests_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace papyrel::testing

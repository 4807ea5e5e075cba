// The one HTTP client of the program, on libcurl: every outside service (language-model
// endpoints, scholarly indexes, PDF downloads, feedback, the model hub) goes through it.
//
// A `Client` holds settings (time-outs, connection reuse, HTTP version, redirects) and, when it
// keeps connections, the pool shared by every request sent through it; it is safe for
// concurrent use. A request is sent with `send`, which returns once the head of the final
// response is in (status and headers) and leaves the body unread: the caller then pulls it block
// by block with `Transfer::next_block`, or whole with `read_to_end`. `fetch` does both in one
// call, optionally handing each block to a sink instead of keeping it.
//
// Stopping: `send`, `next_block`, `read_to_end` and `fetch` take an optional flag; once it is set,
// the transfer is torn down within a few tens of milliseconds (the flag is looked at by curl's
// progress callback and between waits of at most 50 ms) at every stage: while connecting, while
// the request goes out, while the head is awaited and while the body is read, whether or not the
// peer sends anything. `stop_all_transfers` does the same for every transfer of the process, for
// good: the host calls it when it shuts down.
//
// Replays: a failure tells whether any byte of the request may have reached the peer
// (`HttpError::request_sent`); a caller that retries does so only when none did.
//
// Size: every reply body is held to a limit fitting its kind and status (`Request::limits`); the
// limit is counted where the HTTP library hands over each block, before the block is kept, so a
// body, or an announced length, beyond it fails with kind kTooLarge and a text naming the limit
// before more than the limit is held. Nothing is decoded but the chunked transfer coding: content
// codings reach the caller as sent, and a reply in a transfer coding the request did not offer
// ("gzip", ...) is refused at its head, so what a call holds never depends on how well a body
// compresses.
//
// Framing: a head whose Content-Length values differ (in one header or several), that gives a
// Content-Length beside a transfer coding other than chunked, or whose status line does not parse
// fails the request (kind kSend, summary "invalid response head") instead of being read as a
// shorter or longer body than the peer sent.
//
// Settings that steer where connections go (`resolve`, `connect_guard`, `redirect_policy`) are set
// only from code, never from anything a command argument carries: the guard sees each resolved
// address right before a socket is opened to it, on the first request and after every redirect,
// so a name that resolves to a forbidden address is refused even when it looked harmless as text.
// A client with a guard connects directly, ignoring proxy settings of the environment, since the
// guard must judge the target's own address and not a proxy's. The redirect policy sees every
// redirect target before it is followed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace papyrel::utils::http {

struct Header {
  std::string name;
  std::string value;
};

// Response headers in arrival order; names are compared without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of `name`, as received (surrounding blanks removed).
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<Header>& all() const { return list_; }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

// One address a connection is about to be opened to.
struct ConnectTarget {
  std::string address;  // numeric, "127.0.0.1" or "::1"
  int port = 0;
  bool ipv6 = false;
};
// Answers an error text to refuse the connection; the request then fails with kind kRefused.
using ConnectGuard = std::function<Status(const ConnectTarget&)>;

// Consulted before each redirect is followed, with the absolute target (resolved against the URL
// that answered with the redirect) and the URLs already requested in this chain, the first request
// included. An error text fails the request with kind kRefused, summary "error following
// redirect" and the text as detail.
using RedirectPolicy = std::function<Status(const std::string& target, const std::vector<std::string>& chain)>;

struct ClientOptions {
  std::chrono::milliseconds total_timeout{0};    // whole request, head and body; 0: none
  std::chrono::milliseconds connect_timeout{0};  // 0: curl's default
  // Connections left open after a request for later requests to the same host; 0 closes every
  // connection when its request ends.
  std::size_t max_idle_connections = 0;
  std::chrono::seconds idle_timeout{90};  // an idle pooled connection older than this is not reused
  std::chrono::seconds tcp_keepalive{0};  // 0: no TCP keep-alive probes
  bool http1_only = false;
  bool follow_redirects = false;
  long max_redirects = 10;
  // A transfer that moves less than one byte per second for this long fails; 0: no such limit.
  std::chrono::seconds low_speed_time{0};
  std::string user_agent;
  // "host:port:address" entries that pin a name to an address (curl's resolve list).
  std::vector<std::string> resolve;
  ConnectGuard connect_guard;
  RedirectPolicy redirect_policy;  // used only with follow_redirects
};

class Client;
using ClientPtr = std::shared_ptr<const Client>;

// Fails only when the HTTP library cannot be initialised; the error is its own message.
Result<ClientPtr> make_client(ClientOptions options);

// Refuses a URL text holding a NUL character ("URL contains a NUL character") or another control
// character, U+0000 to U+001F or U+007F ("URL contains a control character"). `send` applies it to
// every request before anything is sent (kind kBuild, summary "builder error", this text as detail).
Status check_url_text(std::string_view url);

// The absolute URL a Location header names, resolved against the URL that answered with it, the
// way redirects followed by the client are resolved. For callers that follow redirects themselves
// because they read every response head. The error is the URL parser's reason ("Bad IPv6 address").
Result<std::string> resolve_location(std::string_view base, std::string_view location);

// The size limit of one kind of reply body, named in the error when a body passes it.
struct BodyLimit {
  std::uint64_t max_bytes = 0;  // 0: no limit
  std::string_view what;        // "a chat answer", "an error body", ...
};
// "the reply exceeds the 16 MiB limit for a chat answer"
std::string body_limit_text(const BodyLimit& limit);
// The body of a reply with a failure status: read for its message only.
inline constexpr BodyLimit kErrorBodyLimit{std::uint64_t{1} << 20, "an error body"};
// The limit written as "16 MiB", "512 KiB" or "100 bytes".
std::string size_text(std::uint64_t bytes);

// Ends every transfer of the process, running or later, as if its stop flag were set (kind
// kAborted). Irreversible: for the host's shutdown.
void stop_all_transfers();
bool all_transfers_stopped();

// The body limits of one exchange: `reply` for a status from 200 to 299, `error` for any other.
struct ReplyLimits {
  BodyLimit reply;
  BodyLimit error = kErrorBodyLimit;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD, ...
  std::string url;
  std::vector<Header> headers;  // sent in this order
  std::string body;             // sent when not empty, or always for POST and PUT
  // What of the reply body is held, by the reply's status; a successful reply is unbounded unless
  // the caller names its limit.
  ReplyLimits limits;
};

struct HttpError {
  enum class Kind {
    kBuild,    // the request could not be formed (bad URL, scheme not allowed); nothing was sent
    kSend,     // no response head arrived (connect, TLS, send, time-out, peer closed early)
    kRead,     // the body broke off after the head
    kAborted,  // the caller's flag stopped the transfer
    kRefused,  // the connect guard refused every address, or the redirect policy a redirect
    kTooLarge,  // the body, or the length the head announced, passed the request's limit
  };
  Kind kind = Kind::kSend;
  // Some bytes of the request may have reached the peer (its head had been written to the
  // connection); false when the failure came before, while resolving, connecting or in the TLS
  // handshake. Only such a request may be sent again.
  bool request_sent = false;
  std::string summary;  // curl's description of the failure ("Couldn't connect to server")
  std::string detail;   // curl's detailed text, may be empty
  // The underlying cause in plain lower-case words ("connection refused", "operation timed out",
  // "connection reset", "broken pipe", "unexpected eof", "connection closed", "tls handshake eof"),
  // or the system's own error text; empty when nothing more is known.
  std::string cause;

  // "summary: detail", or the summary alone.
  std::string text() const;
};

template <class T>
using HttpResult = tl::expected<T, HttpError>;

// Receives each body block as it arrives; answering false stops the transfer (kAborted).
using BlockSink = std::function<bool(std::string_view block)>;

// A request whose response head is in and whose body is read on demand. Not thread-safe: one
// reader at a time. Destroying it closes the transfer.
class Transfer {
 public:
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  long status() const;
  const Headers& headers() const;
  // The Content-Length of the head (its values all agree), saturating at the largest number.
  std::optional<std::uint64_t> announced_length() const;
  // Whether the peer said where the body ends (a length, chunked coding, or HTTP/2 and later);
  // otherwise the body ends when the connection closes, and a cut connection looks like an end.
  bool body_end_announced() const;
  // The next non-empty block of the body, or nullopt at its end. The blocks of a body handed out
  // before it failed with kTooLarge together stay within the request's limit.
  HttpResult<std::optional<std::string>> next_block(const std::atomic<bool>* stop = nullptr);
  // The rest of the body.
  HttpResult<std::string> read_to_end(const std::atomic<bool>* stop = nullptr);

  struct Impl;

 private:
  friend HttpResult<std::unique_ptr<Transfer>> send(const Client& client, const Request& request,
                                                    const std::atomic<bool>* stop);
  explicit Transfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the head of the final response (any status). Once `stop` is
// set while it waits, the request is torn down and fails with kind kAborted.
HttpResult<std::unique_ptr<Transfer>> send(const Client& client, const Request& request,
                                           const std::atomic<bool>* stop = nullptr);

struct Response {
  long status = 0;
  Headers headers;
  std::string body;  // empty when a sink took the blocks
};

// The whole exchange: send, then read the body into `body`, or hand each block to `sink`; the
// body is held to the request's limits either way.
HttpResult<Response> fetch(const Client& client, const Request& request, const BlockSink& sink = {},
                           const std::atomic<bool>* stop = nullptr);

// A body that ended only because the connection closed (the head announced no length and no
// chunked coding) may have been cut anywhere, and looks whole to the reader. For a JSON reply (its
// Content-Type names JSON, or names no type and the body opens with "{" or "[") a body whose value
// does not close was cut: "the connection closed after {n} bytes, in the middle of the JSON reply".
Status check_close_delimited_json(const Transfer& transfer, std::string_view body);

// The error of a body that passed `limit` (kind kTooLarge).
HttpError too_large_error(const BodyLimit& limit);

// The standard reason phrase of a status code ("Not Found" for 404); empty for unknown codes.
std::string_view status_reason(long status);

}  // namespace papyrel::utils::http

#include "utils/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <curl/curl.h>

#include "utils/json_strict.h"
#include "utils/text.h"

namespace papyrel::utils::http {

namespace {

// How long one wait for network activity may last before the stop flag is looked at again: short
// enough that a stop answers at once, long enough that hundreds of silent transfers cost nothing.
constexpr int kPollSliceMs = 50;

std::atomic<bool> g_stop_all{false};

Status global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) return Errf("failed to initialise the HTTP client: {}", curl_easy_strerror(code));
  return Ok();
}

std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

constexpr std::string_view kInvalidHead = "invalid response head";

// The elements of the comma-separated lists of every header named `name`, blanks removed, empty
// elements skipped.
std::vector<std::string_view> list_elements(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers.all()) {
    if (!equals_ignore_ascii_case(h.name, name)) continue;
    std::string_view rest = h.value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view element = strip_blanks(rest.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// A decimal number, saturating at the largest value; nullopt for anything but digits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : n * 10 + digit;
  }
  return n;
}

// Where a response head leaves its body's end in doubt, what is wrong with it; the body's length
// otherwise (none when the head announces none). Several Content-Length values must agree, since
// the HTTP library would take one of them and hand over a shorter or longer body than the peer
// meant. Of the transfer codings only chunked is undone: the request offers no other, and one
// that expands (gzip of a run of zeros) would make the body's size unknowable until it is decoded.
struct Framing {
  std::optional<std::uint64_t> length;
  std::string fault;
};
Framing read_framing(const Headers& headers) {
  Framing framing;
  for (std::string_view element : list_elements(headers, "content-length")) {
    auto value = decimal(element);
    if (!value) {
      framing.fault = fmt::format("Content-Length {} is not a number", debug_quote(element));
      return framing;
    }
    if (framing.length && *framing.length != *value) {
      framing.fault = fmt::format("Content-Length values differ ({} and {})", *framing.length, *value);
      return framing;
    }
    framing.length = value;
  }
  for (std::string_view coding : list_elements(headers, "transfer-encoding")) {
    const std::string lower = ascii_lower(coding);
    if (lower == "chunked" || lower == "identity") continue;
    framing.fault = framing.length
                        ? fmt::format("Content-Length beside the transfer coding {}", debug_quote(coding))
                        : fmt::format("the transfer coding {} was not asked for", debug_quote(coding));
    return framing;
  }
  return framing;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), or 0 when it does not parse.
long parse_status_line(std::string_view line) {
  line = strip_blanks(line);
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  std::string_view code = line.substr(space + 1, 3);
  if (line.size() > space + 4 && line[space + 4] != ' ') return 0;
  auto value = decimal(code);
  return value && *value >= 100 ? static_cast<long>(*value) : 0;
}

}  // namespace

void Headers::add(std::string name, std::string value) { list_.push_back({std::move(name), std::move(value)}); }

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& h : list_)
    if (equals_ignore_ascii_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::string HttpError::text() const { return detail.empty() ? summary : summary + ": " + detail; }

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string body_limit_text(const BodyLimit& limit) {
  return fmt::format("the reply exceeds the {} limit for {}", size_text(limit.max_bytes), limit.what);
}

HttpError too_large_error(const BodyLimit& limit) {
  HttpError e;
  e.kind = HttpError::Kind::kTooLarge;
  e.summary = body_limit_text(limit);
  e.request_sent = true;
  return e;
}

void stop_all_transfers() { g_stop_all.store(true, std::memory_order_release); }
bool all_transfers_stopped() { return g_stop_all.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Client

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ~Client() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }

  Status init() {
    if (options_.max_idle_connections == 0) return Ok();
    share_ = curl_share_init();
    if (share_ == nullptr) return Err("failed to initialise the HTTP connection pool");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Ok();
  }

  const ClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = 16;
  ClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
};

Result<ClientPtr> make_client(ClientOptions options) {
  PAPYREL_CHECK(global_init());
  auto client = std::make_shared<Client>(std::move(options));
  PAPYREL_CHECK(client->init());
  return ClientPtr(std::move(client));
}

// ---------------------------------------------------------------------------------------------
// Transfer

struct Transfer::Impl {
  ClientPtr client;  // keeps the connection pool alive while the transfer uses it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};

  long status = 0;
  Headers headers;
  bool head_done = false;
  std::string pending;
  ReplyLimits limits;                   // the request's
  BodyLimit body_limit;                 // the one the final head's status calls for
  std::optional<std::uint64_t> length;  // announced by the final head
  std::uint64_t body_bytes = 0;         // taken from the library so far
  bool too_large = false;               // a block was refused at the limit
  std::string framing_fault;            // the head that ended the transfer, and why
  bool reply_awaited = false;           // the request went out and no status line came since
  bool in_head = false;                 // a status line came and the blank line after it not yet

  bool done = false;
  CURLcode result = CURLE_OK;
  bool stopped = false;  // the caller's flag ended the transfer
  bool request_out = false;  // curl reported request bytes written to the connection
  std::string guard_error;
  std::string redirect_error;
  std::vector<std::string> chain;  // URLs requested so far, the first request included
  const std::atomic<bool>* stop = nullptr;

  ~Impl() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  }

  bool stop_requested() const {
    return all_transfers_stopped() || (stop != nullptr && stop->load(std::memory_order_acquire));
  }

  // A response head is final unless it is informational or a redirect that curl will follow.
  bool is_final_head() const {
    if (status < 200) return false;
    return !is_followed_redirect();
  }

  bool is_followed_redirect() const {
    return client->options().follow_redirects && status >= 300 && status < 400 && headers.first("location");
  }

  // The redirect target as curl will request it: the Location resolved against the URL that
  // answered, with the same flags curl's own follow uses.
  std::optional<std::string> redirect_target() const {
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    auto location = headers.first("location");
    if (current == nullptr || !location) return std::nullopt;
    auto target = resolve_location(current, *location);
    if (!target) return std::nullopt;
    return std::move(*target);
  }

  // Asks the redirect policy about the redirect whose head just ended; false refuses it.
  bool approve_redirect() {
    const auto& policy = client->options().redirect_policy;
    if (!policy) return true;
    auto target = redirect_target();
    if (!target) {
      redirect_error = "invalid redirect location";
      return false;
    }
    if (auto st = policy(*target, chain); !st) {
      redirect_error = st.error();
      return false;
    }
    chain.push_back(std::move(*target));
    return true;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t bytes = size * count;
    std::string_view line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers = Headers{};
      self->status = parse_status_line(line);
      self->reply_awaited = false;
      self->in_head = true;
      if (self->status == 0) {
        self->framing_fault = "the status line does not parse";
        return 0;  // aborts
      }
      return bytes;
    }
    std::string_view content = strip_blanks(line);
    // A blank line outside a head ends the trailers of a chunked body.
    if (content.empty()) return !std::exchange(self->in_head, false) || self->end_of_head() ? bytes : 0;  // 0 aborts
    auto colon = content.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t')
      self->headers.add(std::string(content.substr(0, colon)), std::string(strip_blanks(content.substr(colon + 1))));
    return bytes;
  }

  // The blank line after a head: its framing is checked before any of its body is taken, then a
  // final head settles the limit of the body. False ends the transfer.
  bool end_of_head() {
    if (status < 200) return true;  // informational heads frame no body
    Framing framing = read_framing(headers);
    if (!framing.fault.empty()) {
      framing_fault = std::move(framing.fault);
      return false;
    }
    if (is_final_head()) {
      head_done = true;
      length = framing.length;
      body_limit = status <= 299 ? limits.reply : limits.error;
      body_bytes = 0;
    }
    return !is_followed_redirect() || approve_redirect();
  }

  // Counts each block before it is kept: the block that would carry the body past its limit (or
  // any block of a body announced beyond it) ends the transfer instead.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const std::size_t bytes = size * count;
    const std::uint64_t max = self->body_limit.max_bytes;
    if (max > 0 && (bytes > max - self->body_bytes || (self->length && *self->length > max))) {
      self->too_large = true;
      return 0;  // aborts
    }
    self->head_done = true;
    self->body_bytes += bytes;
    self->pending.append(data, bytes);
    return bytes;
  }

  // curl reports the request head (and body) here once it has been written to the connection; a
  // report of any byte means the peer may have the request. Handshake bytes come as other types.
  static int on_debug(CURL*, curl_infotype type, char*, size_t size, void* user) {
    auto* self = static_cast<Impl*>(user);
    if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && size > 0) self->request_out = true;
    if (type == CURLINFO_HEADER_OUT && size > 0) self->reply_awaited = true;
    return 0;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(user);
    if (self->stop_requested()) {
      self->stopped = true;
      return 1;
    }
    return 0;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    const auto& guard = self->client->options().connect_guard;
    if (guard) {
      ConnectTarget target;
      char text[INET6_ADDRSTRLEN] = {0};
      if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        target.port = ntohs(in->sin_port);
      } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        target.port = ntohs(in6->sin6_port);
        target.ipv6 = true;
      }
      target.address = text;
      if (auto st = guard(target); !st) {
        self->guard_error = st.error();
        return CURL_SOCKET_BAD;
      }
      self->guard_error.clear();  // an earlier address was refused, but this one may be used
    }
    return ::socket(address->family, address->socktype, address->protocol);
  }

  // Runs the transfer until `ready` holds, it ends, or the stop flag is seen.
  template <class Ready>
  void pump(Ready ready) {
    while (!ready() && !done) {
      if (stop_requested()) {
        stopped = true;
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done && result == CURLE_OK) head_done = true;
      if (ready() || done) return;
      curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    }
  }

  std::string describe_cause(CURLcode code) const {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return "operation timed out";
      case CURLE_GOT_NOTHING:
        return "connection closed before message completed";
      case CURLE_PARTIAL_FILE:
        return "unexpected eof";
      case CURLE_COULDNT_RESOLVE_HOST:
        return "dns error: failed to lookup address information";
      case CURLE_SSL_CONNECT_ERROR: {
        std::string lower = ascii_lower(error_buffer.data());
        if (os_errno == 0 && (lower.find("eof") != std::string::npos || lower.find("syscall") != std::string::npos))
          return "tls handshake eof";
        break;
      }
      default:
        break;
    }
    switch (os_errno) {
      case 0:
        return {};
      case ECONNREFUSED:
        return "connection refused";
      case ECONNRESET:
        return "connection reset";
      case EPIPE:
        return "broken pipe";
      case ETIMEDOUT:
        return "operation timed out";
      default:
        return ascii_lower(std::strerror(static_cast<int>(os_errno)));
    }
  }

  HttpError error(HttpError::Kind kind) const {
    HttpError e;
    e.kind = kind;
    e.request_sent = request_out;
    e.summary = curl_easy_strerror(result);
    e.detail = error_buffer.data();
    e.cause = describe_cause(result);
    return e;
  }

  // A head that does not frame its body, or a status line the library could not read.
  HttpError invalid_head(std::string detail) const {
    HttpError e;
    e.kind = HttpError::Kind::kSend;
    e.request_sent = true;
    e.summary = std::string(kInvalidHead);
    e.detail = std::move(detail);
    return e;
  }

  HttpError failure() const {
    if (stopped) {
      HttpError e;
      e.kind = HttpError::Kind::kAborted;
      e.summary = "transfer stopped";
      e.request_sent = request_out;
      return e;
    }
    if (too_large) return too_large_error(body_limit);
    if (!framing_fault.empty()) return invalid_head(framing_fault);
    if (!redirect_error.empty()) {
      HttpError e;
      e.kind = HttpError::Kind::kRefused;
      e.request_sent = request_out;
      e.summary = "error following redirect";
      e.detail = redirect_error;
      e.cause = "redirect refused by policy";
      return e;
    }
    if (!guard_error.empty()) {
      HttpError e = error(HttpError::Kind::kRefused);
      e.detail = guard_error;
      e.cause = "connection refused by policy";
      return e;
    }
    switch (result) {
      case CURLE_UNSUPPORTED_PROTOCOL:
        // The library says so also of a status line it cannot read (a reply without one counts
        // as the HTTP/0.9 it refuses); that request went out and was answered.
        if (reply_awaited) return invalid_head(fmt::format("the status line does not parse ({})", error_buffer.data()));
        return error(HttpError::Kind::kBuild);
      case CURLE_URL_MALFORMAT:
      case CURLE_BAD_FUNCTION_ARGUMENT:
        return error(HttpError::Kind::kBuild);
      default:
        return error(head_done ? HttpError::Kind::kRead : HttpError::Kind::kSend);
    }
  }
};

Result<std::string> resolve_location(std::string_view base, std::string_view location) {
  CURLU* url = curl_url();
  if (url == nullptr) return Err(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  char* text = nullptr;
  CURLUcode code = curl_url_set(url, CURLUPART_URL, std::string(base).c_str(), 0);
  if (code == CURLUE_OK)
    code = curl_url_set(url, CURLUPART_URL, std::string(location).c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (code == CURLUE_OK) code = curl_url_get(url, CURLUPART_URL, &text, 0);
  Result<std::string> target = code == CURLUE_OK ? Result<std::string>(text) : Err(curl_url_strerror(code));
  curl_free(text);
  curl_url_cleanup(url);
  return target;
}

Status check_url_text(std::string_view url) {
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return Err("URL contains a NUL character");
    if (c < 0x20 || c == 0x7f) return Err("URL contains a control character");
  }
  return Ok();
}

namespace {

HttpError build_error(std::string summary, std::string detail = {}) {
  HttpError e;
  e.kind = HttpError::Kind::kBuild;
  e.summary = std::move(summary);
  e.detail = std::move(detail);
  return e;
}

// Applies the client's settings and the request to a fresh easy handle.
Status configure(Transfer::Impl& t, const Request& request) {
  const ClientOptions& o = t.client->options();
  CURL* c = t.easy;
  // The library takes the URL as a C string: a NUL would cut it short and send the request to
  // another path than the text names; other control characters have no place in a URL either.
  PAPYREL_CHECK(check_url_text(request.url));
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error_buffer.data());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (o.total_timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  if (o.tcp_keepalive.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive.count()));
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive.count()));
  }
  if (o.http1_only) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  }
  if (o.low_speed_time.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
  }
  if (!o.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  if (t.client->share() != nullptr) {
    curl_easy_setopt(c, CURLOPT_SHARE, t.client->share());
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  } else {
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  for (const auto& entry : o.resolve) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
  if (t.resolve_list != nullptr) curl_easy_setopt(c, CURLOPT_RESOLVE, t.resolve_list);
  if (o.connect_guard) {
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Transfer::Impl::on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // the guard must see the target's addresses, not a proxy's
  }
  t.chain.push_back(request.url);

  // Headers: the caller's, and an empty Expect so that large bodies are sent without waiting
  // for a "100 Continue" that many servers never send.
  for (const auto& h : request.headers) {
    if (h.name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Errf("invalid header {}", h.name);
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.header_list);

  std::string method = request.method;
  for (auto& ch : method)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  t.body = request.body;
  const bool has_body = !t.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (has_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.body.data());
  }
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != (has_body ? "POST" : "GET")) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  t.limits = request.limits;
  // A content coding reaches the caller as sent (the library decodes none unless asked to accept
  // one; this says so outright). Transfer codings are checked at each head.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::Impl::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::Impl::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // only so that on_debug hears what was written
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &Transfer::Impl::on_debug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::Impl::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  return Ok();
}

}  // namespace

Transfer::Transfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transfer::~Transfer() = default;

long Transfer::status() const { return impl_->status; }
const Headers& Transfer::headers() const { return impl_->headers; }

std::optional<std::uint64_t> Transfer::announced_length() const { return impl_->length; }

bool Transfer::body_end_announced() const {
  long version = 0;
  curl_easy_getinfo(impl_->easy, CURLINFO_HTTP_VERSION, &version);
  if (version >= CURL_HTTP_VERSION_2_0) return true;  // every stream ends with its own marker
  if (announced_length()) return true;
  auto coding = impl_->headers.first("transfer-encoding");
  return coding && ascii_lower(*coding).find("chunked") != std::string::npos;
}

HttpResult<std::optional<std::string>> Transfer::next_block(const std::atomic<bool>* stop) {
  Impl& t = *impl_;
  t.stop = stop;
  t.pump([&] { return !t.pending.empty(); });
  t.stop = nullptr;
  if (t.stopped) return tl::unexpected(t.failure());
  if (!t.pending.empty()) return std::optional<std::string>(std::exchange(t.pending, {}));
  if (t.result != CURLE_OK) return tl::unexpected(t.failure());
  return std::optional<std::string>();
}

HttpResult<std::string> Transfer::read_to_end(const std::atomic<bool>* stop) {
  std::string out;
  for (;;) {
    auto block = next_block(stop);
    if (!block) return tl::unexpected(std::move(block).error());
    if (!*block) return out;
    out += **block;
  }
}

HttpResult<std::unique_ptr<Transfer>> send(const Client& client, const Request& request,
                                           const std::atomic<bool>* stop) {
  if (auto st = global_init(); !st) return tl::unexpected(build_error(st.error()));
  if (all_transfers_stopped() || (stop != nullptr && stop->load(std::memory_order_acquire))) {
    HttpError e;
    e.kind = HttpError::Kind::kAborted;
    e.summary = "transfer stopped";
    return tl::unexpected(std::move(e));
  }
  auto impl = std::make_unique<Transfer::Impl>();
  impl->client = client.shared_from_this();
  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (impl->multi == nullptr || impl->easy == nullptr) return tl::unexpected(build_error("failed to initialise the HTTP client"));
  if (client.options().max_idle_connections > 0)
    curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(client.options().max_idle_connections));
  if (auto st = configure(*impl, request); !st) return tl::unexpected(build_error("builder error", st.error()));
  if (curl_multi_add_handle(impl->multi, impl->easy) != CURLM_OK)
    return tl::unexpected(build_error("failed to initialise the HTTP client"));
  impl->stop = stop;
  impl->pump([&] { return impl->head_done; });
  impl->stop = nullptr;
  if (impl->stopped) return tl::unexpected(impl->failure());
  if (impl->done && impl->result != CURLE_OK && !impl->head_done) return tl::unexpected(impl->failure());
  return std::unique_ptr<Transfer>(new Transfer(std::move(impl)));
}

Status check_close_delimited_json(const Transfer& transfer, std::string_view body) {
  if (transfer.body_end_announced()) return Ok();
  bool json_reply = false;
  if (auto type = transfer.headers().first("content-type")) {
    std::string media = ascii_lower(trim(type->substr(0, type->find(';'))));
    json_reply = media.ends_with("/json") || media.ends_with("+json");
  } else {
    const std::size_t first = body.find_first_not_of(" \t\r\n");
    json_reply = first != std::string_view::npos && (body[first] == '{' || body[first] == '[');
  }
  if (!json_reply || json_value_closes(body)) return Ok();
  return Errf("the connection closed after {} bytes, in the middle of the JSON reply", body.size());
}

HttpResult<Response> fetch(const Client& client, const Request& request, const BlockSink& sink,
                           const std::atomic<bool>* stop) {
  auto transfer = send(client, request, stop);
  if (!transfer) return tl::unexpected(std::move(transfer).error());
  Response response;
  response.status = (*transfer)->status();
  response.headers = (*transfer)->headers();
  for (;;) {
    auto block = (*transfer)->next_block(stop);
    if (!block) return tl::unexpected(std::move(block).error());
    if (!*block) return response;
    if (sink) {
      if (!sink(**block)) {
        HttpError e;
        e.kind = HttpError::Kind::kAborted;
        e.summary = "transfer stopped";
        e.request_sent = true;
        return tl::unexpected(std::move(e));
      }
    } else {
      response.body += **block;
    }
  }
}

std::string_view status_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace papyrel::utils::http

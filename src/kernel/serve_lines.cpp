#include "kernel/serve_lines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "utils/json_strict.h"

namespace papyrel::kernel {

using nlohmann::json;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kLongLine = 1024 * 1024;

// The reader's message quotes the text it last read, which for a long string is most of the line;
// the answer keeps only the start of it.
constexpr std::size_t kMaxReasonBytes = 300;

std::string shortened_reason(std::string reason) {
  if (reason.size() <= kMaxReasonBytes) return reason;
  std::size_t cut = kMaxReasonBytes;
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  reason += "...";
  return reason;
}

// Calls `visit(key, value_text)` for each top-level member of a line already known to hold one
// valid JSON object, in order, the key unescaped and the value exactly as sent; stops when `visit`
// answers false.
template <class Visit>
void for_each_top_level_member(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  auto skip_ws = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  };
  auto skip_string = [&] {
    ++pos;  // opening quote
    while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
    ++pos;  // closing quote
  };
  auto skip_value = [&] {
    if (pos >= text.size()) return;
    if (text[pos] == '"') return skip_string();
    if (text[pos] == '{' || text[pos] == '[') {
      int depth = 0;
      while (pos < text.size()) {
        char c = text[pos];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++pos;
            return;
          }
        }
        ++pos;
      }
      return;
    }
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' && text[pos] != ' ' &&
           text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r')
      ++pos;
  };
  skip_ws();
  if (pos >= text.size() || text[pos] != '{') return;
  ++pos;
  for (;;) {
    skip_ws();
    if (pos >= text.size() || text[pos] != '"') break;
    std::size_t key_start = pos;
    skip_string();
    if (pos > text.size()) break;
    std::string_view key_text = text.substr(key_start, pos - key_start);
    skip_ws();
    if (pos >= text.size() || text[pos] != ':') break;
    ++pos;
    skip_ws();
    std::size_t value_start = pos;
    skip_value();
    if (pos > text.size()) break;
    std::string key;
    try {
      key = json::parse(key_text).get<std::string>();
    } catch (const json::exception&) {
      break;
    }
    if (!visit(key, text.substr(value_start, pos - value_start))) return;
    skip_ws();
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
}

struct TopLevelMembers {
  std::optional<std::string> id_text;    // the "id" value exactly as sent
  std::optional<std::string> duplicate;  // the first key given twice
};

// Answers echo the request's id as sent, so that an id such as 1e2, 1.0 or an integer wider than
// 64 bits comes back unchanged. A key given twice is found here, in the text itself, whatever the
// rest of the line holds: the reader keeps only the later member, and a request whose "cmd" or
// "id" it took from the second of two is not the request the sender may have meant.
TopLevelMembers read_top_level_members(std::string_view line) {
  TopLevelMembers out;
  std::unordered_set<std::string> keys;
  for_each_top_level_member(line, [&](const std::string& key, std::string_view value) {
    if (!keys.insert(key).second) {
      out.duplicate = key;
      return false;
    }
    if (key == "id") out.id_text = std::string(value);
    return true;
  });
  return out;
}

}  // namespace

std::vector<std::string> args_duplicates(const std::vector<std::string>& request_duplicates) {
  std::vector<std::string> out;
  constexpr std::string_view kArgs = "/args";
  for (const auto& path : request_duplicates)
    if (path.starts_with(kArgs) && path.size() > kArgs.size() && path[kArgs.size()] == '/')
      out.push_back(path.substr(kArgs.size()));
  return out;
}

RequestLineReader::RequestLineReader(int fd, std::size_t max_line_bytes, int wake_fd)
    : fd_(fd), wake_fd_(wake_fd), max_line_bytes_(max_line_bytes) {}

bool RequestLineReader::fill() {
  if (end_) return false;
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  const std::size_t old_size = buffer_.size();
  // A long line gets its whole room at once, so growing never holds two copies of it.
  if (old_size + kReadChunk > buffer_.capacity() && old_size >= kLongLine)
    buffer_.reserve(std::max(old_size + kReadChunk, max_line_bytes_ + 2 * kReadChunk));
  if (wake_fd_ >= 0) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      end_ = true;
      return false;
    }
  }
  buffer_.resize(old_size + kReadChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + old_size, kReadChunk);
  } while (n < 0 && errno == EINTR);
  buffer_.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n <= 0) end_ = true;
  return n > 0;
}

RequestLineReader::Line RequestLineReader::take_line(std::size_t end, std::size_t next) {
  Line line;
  if (discarding_ || end - start_ > max_line_bytes_) {
    discarding_ = false;
    line.kind = Line::Kind::TooLong;
  } else {
    line.kind = Line::Kind::Text;
    if (start_ == 0 && end >= kReadChunk) {
      // A long line leaves the buffer whole instead of being copied out of it.
      std::string rest = buffer_.substr(next);
      line.text = std::move(buffer_);
      line.text.resize(end);
      buffer_ = std::move(rest);
      start_ = scanned_ = next = 0;
    } else {
      line.text.assign(buffer_, start_, end - start_);
    }
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
  }
  start_ = scanned_ = next;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
  }
  // The room a long line needed is not kept for the short ones that follow.
  if (buffer_.empty() && buffer_.capacity() > 4 * kReadChunk) std::string().swap(buffer_);
  return line;
}

RequestLineReader::Line RequestLineReader::next() {
  for (;;) {
    const char* data = buffer_.data();
    const void* nl = scanned_ < buffer_.size() ? std::memchr(data + scanned_, '\n', buffer_.size() - scanned_) : nullptr;
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      return take_line(end, end + 1);
    }
    scanned_ = buffer_.size();
    if (discarding_ || buffer_.size() - start_ > max_line_bytes_) {
      // Too long: nothing of it is kept while the rest of it is skipped.
      discarding_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
    }
    if (!fill()) {
      if (!discarding_ && start_ == buffer_.size()) {
        std::string().swap(buffer_);
        start_ = scanned_ = 0;
        return Line{};
      }
      return take_line(buffer_.size(), buffer_.size());
    }
  }
}

Result<ServeRequest> decode_request_line(std::string_view line) {
  std::vector<std::string> duplicates;
  utils::BoundedJsonOptions options;
  options.max_depth = kMaxRequestDepth;
  options.max_bytes = request_memory_limit(line.size());
  options.duplicates = &duplicates;
  auto parsed = utils::parse_json_bounded(line, options);
  if (!parsed) return Err(shortened_reason(std::move(parsed).error()));
  json& request = *parsed;
  if (!request.is_object()) return Err("expected a JSON object");
  const TopLevelMembers members = read_top_level_members(line);
  if (members.duplicate) return Errf("duplicate key `{}`", *members.duplicate);
  auto id = request.find("id");
  if (id == request.end() || !(id->is_number() || id->is_string())) return Err("\"id\" must be a number or a string");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return Err("\"cmd\" must be a string");
  ServeRequest out;
  out.id = members.id_text.value_or(id->dump());
  out.cmd = cmd->get<std::string>();
  if (request.contains("bytes")) {
    out.bytes_payload = true;
  } else if (auto args = request.find("args"); args != request.end()) {
    out.args = std::move(*args);
    out.duplicate_args = args_duplicates(duplicates);
  } else {
    out.args = json::object();
  }
  return out;
}

}  // namespace papyrel::kernel

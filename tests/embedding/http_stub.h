// A loopback HTTP server for tests of the model-hub client: answers each request with what the
// handler returns for its path, or never answers (to exercise time limits).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace papyrel::embedding {

struct StubResponse {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

class HttpStub {
 public:
  // nullopt from the handler: the connection is held open without an answer.
  using Handler = std::function<std::optional<StubResponse>(const std::string& path)>;
  explicit HttpStub(Handler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  int requests() const { return requests_.load(); }

 private:
  void serve();

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace papyrel::embedding

// Starts tests/support/fake_scholar_server.py (the OpenAlex works API, the hosted OpenAlex search,
// NCBI E-utilities and the journal-ranking chat endpoint, answered by rules the test sets) on
// 127.0.0.1 for one test or benchmark. Header-only so that benchmarks can use it too.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_server.h"
#include "utils/http_client.h"

namespace papyrel::testing {

class FakeScholarServer : public FakeServerProcess {
 public:
  FakeScholarServer() : FakeServerProcess("fake_scholar_server.py") {}

  // Replaces the rules (see the script for their members).
  void set_rules(const nlohmann::json& rules) const { control("POST", "/_rules", rules.dump()); }
  // The requests answered so far (method, path, query pairs, headers, body, time).
  nlohmann::json requests() const { return nlohmann::json::parse(control("GET", "/_requests", "")); }
  // The requests to one path.
  std::vector<nlohmann::json> requests_to(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  void clear_requests() const { control("DELETE", "/_requests", ""); }

  // The value of a query parameter of a recorded request ("" when absent).
  static std::string param(const nlohmann::json& request, const std::string& name) {
    for (const auto& pair : request["query"])
      if (pair[0] == name) return pair[1].get<std::string>();
    return {};
  }
  static std::vector<std::string> param_names(const nlohmann::json& request) {
    std::vector<std::string> names;
    for (const auto& pair : request["query"]) names.push_back(pair[0].get<std::string>());
    return names;
  }

 private:
  std::string control(const std::string& method, const std::string& path, std::string body) const {
    auto client = utils::http::make_client({});
    if (!client) throw std::runtime_error(client.error());
    utils::http::Request request;
    request.method = method;
    request.url = url() + path;
    request.body = std::move(body);
    auto response = utils::http::fetch(**client, request);
    if (!response || response->status != 200) throw std::runtime_error("fake scholar server control failed");
    return response->body;
  }
};

}  // namespace papyrel::testing

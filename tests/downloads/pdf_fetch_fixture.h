// A scripted PDF server on 127.0.0.1 reached the only way the download code allows in tests:
// through a seam that pins a public-looking name to the server and lets exactly its endpoint
// through the connect guard.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "downloads/pdf_url_guard.h"
#include "support/fake_pdf_server.h"

namespace papyrel::downloads {

inline constexpr const char* kFakePdfHost = "oa-papers.test";

// "oa-papers.test:<port>" pinned to the server, and the server's endpoint allowed.
inline PdfClientSeam seam_for(const testing::FakePdfServer& server,
                                                         const std::string& host = kFakePdfHost) {
  PdfClientSeam seam;
  seam.resolve = {host + ":" + std::to_string(server.port()) + ":127.0.0.1"};
  seam.allowed_endpoints = {server.endpoint()};
  return seam;
}

inline std::string url_on(const testing::FakePdfServer& server, const std::string& path,
                          const std::string& host = kFakePdfHost) {
  return "http://" + host + ":" + std::to_string(server.port()) + path;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace papyrel::downloads

// Set-up helpers shared by the benchmark programs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "utils/result.h"

namespace papyrel::bench {

// The benchmark programs are not built beside the PDF worker program, so they name it (unless the
// caller named another) before any job runs.
inline const bool kPdfWorkerNamed = (::setenv("PAPYREL_PDF_WORKER", PAPYREL_PDF_WORKER_BINARY, 0), true);

// A temporary folder for the program's files, made on first use and removed at exit. Never
// destroyed, so the exit handler can still read it.
inline const std::filesystem::path& temp_root(const char* prefix) {
  static const std::filesystem::path* root = [prefix] {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) std::abort();
    auto* path = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*root, ec);
    });
    return path;
  }();
  return *root;
}

// Stops the program with the message of a set-up step that failed.
inline void must(const Status& s) {
  if (!s) {
    std::fprintf(stderr, "bench setup: %s\n", s.error().c_str());
    std::abort();
  }
}

}  // namespace papyrel::bench

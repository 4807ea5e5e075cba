/*
 * Builds a test model folder by running the Python generator in a shell. The variant's fields
 * become command-line options, the words are quoted and joined into one command, and a non-zero
 * exit becomes an exception carrying the generator's output.
 */
#include "support/gec_model.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace papyrel::testing {

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The Debian interpreter carries python3-onnx; a python3 earlier on PATH may not.
std::string python() {
  std::error_code ec;
  return fs::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
}

}  // namespace

void make_gec_model(const fs::path& dir, const GecModelVariant& variant) {
  std::vector<std::string> args{python(), fs::path(PAPYREL_SOURCE_DIR) / "tests" / "support" / "make_gec_model.py",
                                dir.string(), "--layers", std::to_string(variant.layers), "--past", variant.past};
  if (variant.constant_token) args.insert(args.end(), {"--constant-token", std::to_string(*variant.constant_token)});
  if (variant.slow_dim > 0) args.insert(args.end(), {"--slow-dim", std::to_string(variant.slow_dim)});
  if (variant.truncate) args.insert(args.end(), {"--truncate", *variant.truncate});
  if (variant.tokenizer) args.insert(args.end(), {"--tokenizer", variant.tokenizer->string()});
  if (variant.bad_tokenizer) args.emplace_back("--bad-tokenizer");
  if (variant.fault) args.insert(args.end(), {"--fault", *variant.fault});
  std::string command;
  for (const auto& a : args) command += quote(a) + " ";
  // Error text goes into the same pipe, so a Python traceback ends up in the exception.
  command += "2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // Reached after the output has been read to its end, so the generator cannot block on a full
  // pipe while `pclose` waits for it.
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("model generator failed (python3-onnx missing?): " + output);
}

}  // namespace papyrel::testing

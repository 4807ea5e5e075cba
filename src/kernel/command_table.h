// The wire protocol: every command the user interface may call, with its mode, the subsystem that
// owns its body and the arguments it decodes (in decoding order). Fixed at build time.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace papyrel::app {

enum class Mode { Sync, Async };

struct ArgSpec {
  std::string_view key;
  // "string", "boolean", "u32", "u64", "i64", "any", "channel", "list of X", "record X",
  // or a value type such as "PdfFigureExtractionMode".
  std::string_view type;
  bool optional = false;
};

struct CommandSpec {
  std::string_view name;
  int subsystem = 0;
  Mode mode = Mode::Sync;
  bool receives_app = false;  // the body also receives the application handle
  std::vector<ArgSpec> args;
};

// All 146 commands, grouped by subsystem, alphabetical within a group.
std::span<const CommandSpec> command_table();
// Index into command_table(), or -1. Allocation-free: narrowed by length, then compared bytewise.
int find_command(std::string_view name);

}  // namespace papyrel::app

/*
 * Binds the four kernel command names to their functions, using the same names, argument keys and
 * synchronous mode as their rows in the command table.
 */
#include "kernel/commands.h"

#include "kernel/app_config.h"
#include "utils/app_log.h"
#include "utils/text.h"

namespace papyrel::kernel {

namespace {

std::string greet(const std::string& name) {
  return fmt::format("Hello, {}! You've been greeted from Papyrel core.", name);
}

void write_app_log_command(const std::string& message) {
  std::string text = utils::trim_end(message);
  // Line breaks left inside the message become spaces, so "a\nb" is logged as "a b" and one
  // message stays one line.
  for (auto& c : text)
    if (c == '\n') c = ' ';
  utils::append_app_log(text);
}

}  // namespace

void register_kernel_commands(CommandRegistry& r) {
  r.sync("greet", &greet, arg<std::string>("name"));
  r.sync("write_app_log", &write_app_log_command, arg<std::string>("message"));
  r.sync("get_app_config", &get_app_config);
  r.sync("set_app_config", &set_app_config, arg<AppConfig>("config"));
}

}  // namespace papyrel::kernel

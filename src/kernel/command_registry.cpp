#include "kernel/command_registry.h"

#include <cstdio>
#include <cstdlib>

#include "utils/secret_mask.h"
#include "utils/task_pool.h"

namespace papyrel::app {

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace detail {

std::string last_pointer_segment(std::string_view path) {
  std::string_view segment = path.substr(path.rfind('/') + 1);
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~' && i + 1 < segment.size() && (segment[i + 1] == '0' || segment[i + 1] == '1')) {
      out.push_back(segment[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

}  // namespace detail

bool is_path_key(std::string_view key) {
  if (key == "path" || key == "paths" || key == "fileName") return true;
  return key.ends_with("Path") || key.ends_with("Paths");
}

Result<const json*> lookup_arg(const Call& call, std::string_view key) {
  if (call.bytes_payload)
    return Errf("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key);
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find(key);
  if (it == call.payload.end()) return nullptr;
  return &*it;
}

Result<std::shared_ptr<Channel>> ChannelArg::decode(const Call& call) const {
  auto found = lookup_arg(call, key);
  if (!found) return Err(invalid_args_message(key, call.name, found.error()));
  if (*found == nullptr)
    return Err(invalid_args_message(key, call.name, fmt::format("command {} missing required key {}", call.name, key)));
  if (!call.open_channel) return Err(invalid_args_message(key, call.name, "channels are not available"));
  return call.open_channel(key, **found);
}

namespace {

Result<ordered_json> run_body(const Invoker& body, const Call& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return Err(e.what());
  } catch (...) {
    return Err("task failed");
  }
}

// Runs a bound body; an exception that escapes it becomes the call's error, so every call is
// answered exactly once and nothing unwinds into the caller's loop. Error texts may quote what a
// service or a URL carried, so their credentials are masked here, once for every command.
Result<ordered_json> run_guarded(const Invoker& body, const Call& call) {
  Result<ordered_json> result = run_body(body, call);
  if (!result) return Err(utils::mask_secrets(result.error()));
  return result;
}

}  // namespace

CommandRegistry::CommandRegistry()
    : bodies_(command_table().size()), arrival_hooks_(command_table().size()), network_(command_table().size()) {}

void CommandRegistry::waits_on_network(std::string_view name) {
  const int index = find_command(name);
  if (index < 0 || command_table()[index].mode != Mode::Async) {
    std::fprintf(stderr, "[commands] waits_on_network: %.*s is no asynchronous command of the table\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  network_[index] = true;
}

void CommandRegistry::on_arrival(std::string_view name, std::function<std::any(const Call&)> hook) {
  const int index = find_command(name);
  if (index < 0) {
    std::fprintf(stderr, "[commands] on_arrival: %.*s is not in the command table\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  arrival_hooks_[index] = std::move(hook);
}

int CommandRegistry::checked_index(std::string_view name, const std::vector<std::pair<std::string_view, bool>>& keys) {
  int index = find_command(name);
  if (index < 0) {
    std::fprintf(stderr, "[commands] bind: %.*s is not in the command table\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  const auto& spec = command_table()[index];
  bool same = spec.args.size() == keys.size();
  for (std::size_t i = 0; same && i < keys.size(); ++i)
    same = spec.args[i].key == keys[i].first && spec.args[i].optional == keys[i].second;
  if (!same) {
    std::fprintf(stderr, "[commands] bind: %.*s decodes other keys than the command table lists\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return index;
}

void CommandRegistry::take_arrival(int index, Call& call) const {
  if (!arrival_hooks_[index]) return;
  // A hook that throws leaves the value empty; the body's decoding then answers the call.
  try {
    call.arrival = arrival_hooks_[index](call);
  } catch (...) {
    call.arrival.reset();
  }
}

bool CommandRegistry::is_bound(std::string_view name) const {
  int index = find_command(name);
  return index >= 0 && static_cast<bool>(bodies_[index]);
}

bool CommandRegistry::dispatch(Call call) const {
  int index = find_command(call.name);
  if (index < 0 || !bodies_[index]) return false;
  const Invoker* body = &bodies_[index];
  take_arrival(index, call);
  if (command_table()[index].mode == Mode::Sync) {
    call.resolve(run_guarded(*body, call));
  } else if (network_[index]) {
    utils::spawn_network([body, call = std::move(call)]() mutable { call.resolve(run_guarded(*body, call)); });
  } else {
    utils::spawn_task([body, call = std::move(call)]() mutable { call.resolve(run_guarded(*body, call)); });
  }
  return true;
}

bool CommandRegistry::dispatch_inline(Call call) const {
  int index = find_command(call.name);
  if (index < 0 || !bodies_[index]) return false;
  take_arrival(index, call);
  call.resolve(run_guarded(bodies_[index], call));
  return true;
}

CommandRegistry& registry() {
  static CommandRegistry* r = new CommandRegistry();
  return *r;
}

}  // namespace papyrel::app

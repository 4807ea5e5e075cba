/*
 * Keeps the table of commands and runs calls against it. define fills the table and check reports
 * name clashes; dispatch then finds the command, takes its arrival value on the calling thread,
 * and runs the body there, on a task worker or on a network thread. Results and exceptions meet in
 * run_guarded, whose outcome goes to the call's resolve. The table is read without a lock, so
 * definitions must be finished before calls arrive.
 */
#include "kernel/command_registry.h"

#include <algorithm>

#include "utils/secret_mask.h"
#include "utils/task_pool.h"

namespace papyrel::kernel {

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace detail {

// Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole path is taken. Escapes
// are undone in one pass: "/a/b~1c" gives "b/c", and "~01" gives "~1" because the produced tilde
// is not read again.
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

// The pointer leads into call.payload and is valid only while that is unchanged. A key holding
// JSON null gives a non-null pointer, unlike an absent key; a payload that is no object counts as
// having no keys.
Result<const json*> lookup_arg(const Call& call, std::string_view key) {
  if (call.bytes_payload)
    return Errf("command {} expected a value for key {} but the IPC call used a bytes payload", call.name, key);
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find(key);
  if (it == call.payload.end()) return nullptr;
  return &*it;
}

// The channel opens during decoding, in argument order, so an earlier argument that fails ends the
// call before any channel is opened here.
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

std::string_view mode_name(Mode mode) { return mode == Mode::Sync ? "sync" : "async"; }

CommandHooks& CommandHooks::on_arrival(std::function<std::any(const Call&)> hook) {
  // Reached by index because commands_ may reallocate as more commands are defined. A second hook
  // replaces the first.
  registry_.commands_[index_].arrival_hook = std::move(hook);
  return *this;
}

AsyncCommandHooks& AsyncCommandHooks::waits_on_network() {
  registry_.commands_[index_].network = true;
  return *this;
}

std::size_t CommandRegistry::define(std::string_view name, Mode mode, Invoker body) {
  const std::size_t index = commands_.size();
  // A repeated name still gets an entry in commands_, so the returned index stays valid for its
  // hooks, but it never enters by_length_ and cannot be found.
  if (find(name) != nullptr) {
    defined_twice_.emplace_back(name);
  } else {
    // The name's length is the bucket index, so a name of 4 bytes needs at least 5 buckets.
    if (by_length_.size() <= name.size()) by_length_.resize(name.size() + 1);
    by_length_[name.size()].push_back(index);
  }
  commands_.push_back(Command{std::string(name), mode, std::move(body), {}, false});
  return index;
}

const CommandRegistry::Command* CommandRegistry::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (std::size_t index : by_length_[name.size()])
    if (commands_[index].name == name) return &commands_[index];
  return nullptr;
}

Status CommandRegistry::check() const {
  if (!defined_twice_.empty()) return Errf("command `{}` is defined twice", defined_twice_.front());
  return Ok();
}

// The listed names are views into commands_, so they hold only while the table is unchanged.
std::vector<CommandListing> CommandRegistry::list() const {
  std::vector<CommandListing> listing;
  for (const auto& bucket : by_length_)
    for (std::size_t index : bucket) listing.push_back({commands_[index].name, commands_[index].mode});
  std::sort(listing.begin(), listing.end(),
            [](const CommandListing& a, const CommandListing& b) { return a.name < b.name; });
  return listing;
}

void CommandRegistry::take_arrival(const Command& command, Call& call) {
  if (!command.arrival_hook) return;
  // A hook that throws leaves the value empty; the body's decoding then answers the call.
  try {
    call.arrival = command.arrival_hook(call);
  } catch (...) {
    call.arrival.reset();
  }
}

bool CommandRegistry::dispatch(Call call) const {
  const Command* command = find(call.name);
  // An unknown name returns without calling resolve, which leaves the answer to the caller.
  if (command == nullptr) return false;
  // Queued tasks keep this pointer into commands_, so adding a command while one is pending could
  // leave it dangling.
  const Invoker* body = &command->body;
  take_arrival(*command, call);
  if (command->mode == Mode::Sync) {
    call.resolve(run_guarded(*body, call));
  } else if (command->network) {
    utils::spawn_network([body, call = std::move(call)]() mutable { call.resolve(run_guarded(*body, call)); });
  } else {
    utils::spawn_task([body, call = std::move(call)]() mutable { call.resolve(run_guarded(*body, call)); });
  }
  return true;
}

bool CommandRegistry::dispatch_inline(Call call) const {
  const Command* command = find(call.name);
  if (command == nullptr) return false;
  take_arrival(*command, call);
  call.resolve(run_guarded(command->body, call));
  return true;
}

CommandRegistry& registry() {
  // Never deleted, so tasks still running at process exit keep a valid table.
  static CommandRegistry* r = new CommandRegistry();
  return *r;
}

}  // namespace papyrel::kernel

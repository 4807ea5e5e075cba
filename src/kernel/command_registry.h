// The command table and its dispatcher: every command the user interface may call, defined by the
// part that owns its body, with argument decoding and answering.
//
// Each part defines its commands in one function, in its own `commands.cpp`:
//   void register_search_commands(kernel::CommandRegistry& r) {
//     r.async("semantic_search", &semantic_search_command, kernel::arg<std::string>("query"),
//             kernel::opt<std::uint64_t>("topK"));
//   }
// A definition names the command, its mode (`sync` runs on the thread that delivers the call,
// `async` on a task worker), its body and the arguments the body takes, in decoding order. A body
// takes the decoded values in that order (an optional one as std::optional<T>, a channel as
// std::shared_ptr<Channel>, the application handle as AppHandle&) and returns a value, a
// Result<value>, Status or void. Values become JSON through nlohmann's to_json (records define
// `void to_json(nlohmann::ordered_json&, const Record&)` to fix their key order).
//
// The host defines every part's commands at start-up and then checks the table (`check`): a name
// defined twice stops the start-up. The table is not changed once calls arrive.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/app_handle.h"
#include "utils/file_access.h"
#include "utils/json_decode.h"
#include "utils/result.h"

namespace papyrel::kernel {

using json = nlohmann::json;

// One call as the host delivers it.
struct Call {
  std::string name;
  json payload;                // normally the argument object
  bool bytes_payload = false;  // the call carried raw bytes instead of a JSON value
  // Answers the call; called exactly once.
  std::function<void(Result<ordered_json>)> resolve;
  // Opens the per-call channel passed under `key` (its JSON value names it to the front end).
  std::function<std::shared_ptr<Channel>(std::string_view key, const json& value)> open_channel;
  // What the command's arrival hook returned (see CommandHooks::on_arrival); empty without one.
  std::any arrival;
  // JSON pointers, relative to the payload, of members whose key their object already held in the
  // request's text (the payload keeps the later one).
  std::vector<std::string> duplicate_keys;
};

// Records that hold a member of any JSON value (a request body passed through) name it here, found
// by argument-dependent lookup: a key given twice inside such a member is the value's own matter,
// as for an argument of any JSON value.
inline bool json_value_member(const void*, std::string_view) { return false; }

// "invalid args `{key}` for command `{command}`: {cause}"
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view cause);

// Looks up `key` per the decoding rules: nullptr when absent; an error for a bytes payload.
Result<const json*> lookup_arg(const Call& call, std::string_view key);

// Keys whose strings name files or folders: "path", "paths", "fileName" and every key ending in
// "Path" or "Paths" ("filePath", "directoryPath", "relativePath", ...).
bool is_path_key(std::string_view key);

// A path argument holding a NUL character is refused before the body runs: the system would read
// it cut short at the NUL and act on another file than the text names.
template <class T>
Status check_path_arg(std::string_view key, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (is_path_key(key)) return utils::check_path_text(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (is_path_key(key))
      for (const std::string& v : value) PAPYREL_CHECK(utils::check_path_text(v));
  }
  return Ok();
}

namespace detail {

template <class T>
struct vector_element {
  using type = void;
};
template <class T>
struct vector_element<std::vector<T>> {
  using type = T;
};

// Whether a key given twice at `path` (below a value read as T, "/member/..." or "/3/...") is
// refused: every record and list refuses one, a JSON value of any shape keeps the later member.
template <class T>
bool refuses_duplicate(std::string_view path) {
  if constexpr (std::is_same_v<T, json>) {
    return false;
  } else {
    const std::size_t end = path.find('/', 1);
    const std::string_view segment = path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : path.substr(end);
    if constexpr (!std::is_void_v<typename vector_element<T>::type>) {
      return rest.empty() || refuses_duplicate<typename vector_element<T>::type>(rest);
    } else {
      // A member of a record: given twice itself, or inside it unless it holds any JSON value.
      return rest.empty() || !json_value_member(static_cast<const T*>(nullptr), segment);
    }
  }
}

// The key a duplicate path ends in, with its JSON pointer escapes undone.
std::string last_pointer_segment(std::string_view path);

}  // namespace detail

// "duplicate field `{}`" for the first key given twice at or below the argument `key` where T
// refuses it.
template <class T>
Status check_duplicate_keys(const Call& call, std::string_view key) {
  const std::string prefix = "/" + std::string(key);
  for (const std::string& path : call.duplicate_keys) {
    if (path == prefix) return Errf("duplicate field `{}`", key);
    if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/' &&
        detail::refuses_duplicate<T>(std::string_view(path).substr(prefix.size())))
      return Errf("duplicate field `{}`", detail::last_pointer_segment(path));
  }
  return Ok();
}

template <class T>
Result<T> decode_required_arg(const Call& call, std::string_view key) {
  auto found = lookup_arg(call, key);
  if (!found) return Err(invalid_args_message(key, call.name, found.error()));
  if (*found == nullptr)
    return Err(invalid_args_message(key, call.name, fmt::format("command {} missing required key {}", call.name, key)));
  if (auto st = check_duplicate_keys<T>(call, key); !st) return Err(invalid_args_message(key, call.name, st.error()));
  T value{};
  using utils::decode_value;
  if (auto st = decode_value(**found, value); !st) return Err(invalid_args_message(key, call.name, st.error()));
  if (auto st = check_path_arg(key, value); !st) return Err(invalid_args_message(key, call.name, st.error()));
  return value;
}

template <class T>
Result<std::optional<T>> decode_optional_arg(const Call& call, std::string_view key) {
  auto found = lookup_arg(call, key);
  if (!found) return Err(invalid_args_message(key, call.name, found.error()));
  if (auto st = check_duplicate_keys<T>(call, key); !st) return Err(invalid_args_message(key, call.name, st.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  T value{};
  using utils::decode_value;
  if (auto st = decode_value(**found, value); !st) return Err(invalid_args_message(key, call.name, st.error()));
  if (auto st = check_path_arg(key, value); !st) return Err(invalid_args_message(key, call.name, st.error()));
  return std::optional<T>(std::move(value));
}

// Argument descriptors for bind().
template <class T>
struct ReqArg {
  using value_type = T;
  std::string_view key;
  static constexpr bool optional = false;
  Result<T> decode(const Call& c) const { return decode_required_arg<T>(c, key); }
};
template <class T>
struct OptArg {
  using value_type = std::optional<T>;
  std::string_view key;
  static constexpr bool optional = true;
  Result<std::optional<T>> decode(const Call& c) const { return decode_optional_arg<T>(c, key); }
};
struct ChannelArg {
  using value_type = std::shared_ptr<Channel>;
  std::string_view key;
  static constexpr bool optional = false;
  Result<std::shared_ptr<Channel>> decode(const Call& c) const;
};
struct AppArg {
  using value_type = std::reference_wrapper<AppHandle>;
  Result<std::reference_wrapper<AppHandle>> decode(const Call&) const { return std::ref(app_handle()); }
};
// The value the command's arrival hook took for this call.
template <class T>
struct ArrivalArg {
  using value_type = T;
  Result<T> decode(const Call& c) const {
    if (const T* value = std::any_cast<T>(&c.arrival)) return *value;
    return Errf("command {} received no arrival value", c.name);
  }
};

template <class T>
ReqArg<T> arg(std::string_view key) { return {key}; }
template <class T>
OptArg<T> opt(std::string_view key) { return {key}; }
inline ChannelArg channel(std::string_view key) { return {key}; }
inline AppArg with_app() { return {}; }
template <class T>
ArrivalArg<T> arrival() { return {}; }

namespace detail {

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<tl::expected<T, Error>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
ordered_json to_wire(const T& value) {
  if constexpr (is_optional<T>::value) {
    return value ? to_wire(*value) : ordered_json(nullptr);  // none answers null
  } else if constexpr (std::is_same_v<T, json>) {
    return ordered_json::parse(value.dump());  // keys keep the order the value holds
  } else {
    return ordered_json(value);
  }
}

template <class R>
Result<ordered_json> answer_from(R&& r) {
  using D = std::decay_t<R>;
  try {
    if constexpr (is_result<D>::value) {
      if (!r) return Err(std::move(r).error());
      if constexpr (std::is_void_v<typename D::value_type>) {
        return ordered_json(nullptr);
      } else {
        return to_wire(*r);
      }
    } else {
      return to_wire(r);
    }
  } catch (const std::exception& e) {
    return Err(e.what());  // the JSON writer's message
  }
}

}  // namespace detail

using Invoker = std::function<Result<ordered_json>(const Call&)>;

enum class Mode { Sync, Async };

// "sync" or "async", as the command list prints it.
std::string_view mode_name(Mode mode);

// One line of the command list.
struct CommandListing {
  std::string_view name;
  Mode mode = Mode::Sync;
};

class CommandRegistry;

// What a definition may add after its arguments.
class CommandHooks {
 public:
  // Runs `hook` on the thread that receives each call of the command, before the call is decoded
  // and before an asynchronous body is queued (which may start much later): what must follow the
  // order in which requests arrive is done there. The body reads the value through arrival<T>().
  CommandHooks& on_arrival(std::function<std::any(const Call&)> hook);

 protected:
  CommandHooks(CommandRegistry& registry, std::size_t index) : registry_(registry), index_(index) {}
  CommandRegistry& registry_;
  std::size_t index_;

 private:
  friend class CommandRegistry;
};

class AsyncCommandHooks : public CommandHooks {
 public:
  AsyncCommandHooks& on_arrival(std::function<std::any(const Call&)> hook) {
    CommandHooks::on_arrival(std::move(hook));
    return *this;
  }
  // The body waits on outside services: it runs on a network thread (utils::spawn_network) instead
  // of a task worker, so that calls hanging on a silent server never leave the other asynchronous
  // commands without workers.
  AsyncCommandHooks& waits_on_network();

 private:
  friend class CommandRegistry;
  AsyncCommandHooks(CommandRegistry& registry, std::size_t index) : CommandHooks(registry, index) {}
};

class CommandRegistry {
 public:
  CommandRegistry() = default;
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Defines the synchronous command `name`: its body runs on the thread that delivers the call.
  template <class Body, class... A>
  CommandHooks sync(std::string_view name, Body body, A... args) {
    return CommandHooks(*this, define(name, Mode::Sync, make_invoker(std::move(body), args...)));
  }

  // Defines the asynchronous command `name`: its body runs on a task worker and answers when it ends.
  template <class Body, class... A>
  AsyncCommandHooks async(std::string_view name, Body body, A... args) {
    return AsyncCommandHooks(*this, define(name, Mode::Async, make_invoker(std::move(body), args...)));
  }

  // The table's soundness: an error naming the first command defined twice.
  Status check() const;

  // Every command once, ordered by name (bytewise).
  std::vector<CommandListing> list() const;

  // Runs a call: a synchronous command on this thread, an asynchronous one on a task worker (or a
  // network thread).
  // Returns false when no command has that name (the caller answers "Command {} not found").
  bool dispatch(Call call) const;

  // Decodes, runs and answers on the calling thread whatever the mode (used by tests and invoke).
  bool dispatch_inline(Call call) const;

 private:
  friend class CommandHooks;
  friend class AsyncCommandHooks;

  struct Command {
    std::string name;
    Mode mode = Mode::Sync;
    Invoker body;
    std::function<std::any(const Call&)> arrival_hook;
    bool network = false;
  };

  template <class Body, class... A>
  static Invoker make_invoker(Body body, A... args) {
    return [body = std::move(body), args...](const Call& call) -> Result<ordered_json> {
      return invoke_decoded(body, call, args...);
    };
  }

  // Decodes the arguments one after another; the first failure ends the call.
  template <class Body, class... A>
  static Result<ordered_json> invoke_decoded(const Body& body, const Call& call, const A&... args) {
    return decode_then_call(body, call, std::tuple<>{}, args...);
  }

  template <class Body, class Tuple>
  static Result<ordered_json> decode_then_call(const Body& body, const Call&, Tuple&& decoded) {
    if constexpr (std::is_void_v<decltype(std::apply(body, std::move(decoded)))>) {
      std::apply(body, std::move(decoded));
      return ordered_json(nullptr);
    } else {
      return detail::answer_from(std::apply(body, std::move(decoded)));
    }
  }

  template <class Body, class Tuple, class First, class... Rest>
  static Result<ordered_json> decode_then_call(const Body& body, const Call& call, Tuple&& decoded,
                                               const First& first, const Rest&... rest) {
    auto value = first.decode(call);
    if (!value) return Err(std::move(value).error());
    return decode_then_call(body, call,
                            std::tuple_cat(std::move(decoded), std::make_tuple(std::move(*value))), rest...);
  }

  // Adds the command and returns its index; a name already defined is kept out of the lookup and
  // noted for check().
  std::size_t define(std::string_view name, Mode mode, Invoker body);
  // The command of that name, or nullptr. Allocation-free: narrowed by the name's length, then
  // compared bytewise.
  const Command* find(std::string_view name) const;
  static void take_arrival(const Command& command, Call& call);

  std::vector<Command> commands_;
  // Indices into commands_ by name length.
  std::vector<std::vector<std::size_t>> by_length_;
  std::vector<std::string> defined_twice_;
};

// The process's registry, filled once at start-up.
CommandRegistry& registry();

}  // namespace papyrel::kernel

// The application handle that commands receive from the host: events to the user interface.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::kernel {

using ordered_json = nlohmann::ordered_json;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with its payload to the user interface ("import-progress", ...).
  virtual void emit(std::string_view event, const ordered_json& payload) = 0;
};

// The process's handle; a handle that drops every event until the host installs its own.
AppHandle& app_handle();
void set_app_handle(std::shared_ptr<AppHandle> handle);

// A per-call channel the user interface opened for one call ("onChunk").
class Channel {
 public:
  virtual ~Channel() = default;
  // Delivers one message; an error (the system's text) when it cannot, because the interface is
  // gone.
  virtual Status send(const ordered_json& message) = 0;
};

}  // namespace papyrel::kernel

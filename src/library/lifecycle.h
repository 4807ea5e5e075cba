// The library registry: list, create and select paper libraries, and ask whether a library holds
// data. Thin bodies over the library manager. (Deleting a library also ends its imports:
// import/library/library_maintenance.h.)
#pragma once

#include <string>
#include <vector>

#include "kernel/command_registry.h"
#include "utils/result.h"
#include "store/library_manager.h"

namespace papyrel::library {

// Names on disk or registered, sorted.
Result<std::vector<std::string>> list_paper_libraries_command();
// Registered names, sorted.
Result<std::vector<std::string>> list_registered_paper_libraries_command();
Status create_paper_library_command(std::string library_name);
Result<std::vector<std::string>> get_selected_paper_libraries_command();
Status set_selected_paper_libraries_command(std::vector<std::string> libraries);
Result<bool> has_library_data_command(std::string library_name);

}  // namespace papyrel::library

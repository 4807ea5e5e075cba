// Process-wide state shared by the library manager's source files; not part of its surface.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace papyrel::store {
struct LibraryHandle;
}

namespace papyrel::store::internal {

// The selected libraries, in the order they were set.
struct SelectionState {
  std::shared_mutex mutex;
  std::vector<std::string> names;
};
SelectionState& selection_state();

// Whether a registered library is still there: held in memory only, or its store file present. A
// store another process deleted leaves its registration behind in this one; such a library exists
// nowhere and is not listed.
bool registered_library_present(const LibraryHandle& handle);

// Removes the normalised name from the deleted set; the caller holds the manager's write lock.
void unmark_library_deleted(std::string_view name);

// Empties the set of store paths whose disk-only line was written in this run.
void forget_reported_disk_only_paths();

}  // namespace papyrel::store::internal

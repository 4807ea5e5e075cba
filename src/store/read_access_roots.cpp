#include "utils/app_data_dir.h"
#include "utils/file_access.h"
#include "store/library_manager.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::store {

namespace fs = std::filesystem;

namespace {

// A stored root the library-folder rule refuses ("/", the home folder, a system tree: stored
// before the rule existed, or by a hand-edited store) opens nothing.
bool allowed_library_root(const std::string& root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  return ec || utils::check_library_folder(canonical).has_value();
}

}  // namespace

std::vector<fs::path> read_access_roots() {
  std::vector<fs::path> roots;
  if (auto app_data = utils::app_data_dir_if_set()) utils::add_allowed_root(roots, *app_data);
  std::vector<fs::path> library_roots;
  if (auto names = list_library_names()) {
    for (const std::string& name : *names) {
      if (StorePath store = library_db_path(name)) {
        if (auto root = get_library_root(store); root && fs::path(*root).is_absolute() && allowed_library_root(*root))
          utils::add_allowed_root(library_roots, *root);
      }
      if (auto data = library_data_dir(name)) utils::add_allowed_root(library_roots, *data);
    }
  }
  for (const fs::path& root : library_roots) utils::add_allowed_root(roots, root);
  return roots;
}

}  // namespace papyrel::store

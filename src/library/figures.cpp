#include "library/figures.h"

#include "library/path_terms.h"
#include "utils/encoding.h"
#include "utils/files.h"
#include "utils/text.h"
#include "store/library_paths.h"

namespace papyrel::library {

namespace {

// The id becomes one folder name in a joined path, so separators, a colon and any ".." are
// refused. The ".." test looks at the whole text: "a..b" fails too.
bool valid_document_id(const std::string& id) {
  if (utils::is_blank(id)) return false;
  return id.find_first_of("/\\:") == std::string::npos && id.find("..") == std::string::npos;
}

}  // namespace

Result<std::vector<pdf::LibraryFigure>> list_library_document_figures(const std::string& library_name,
                                                                             const std::string& document_id) {
  std::vector<pdf::LibraryFigure> figures;
  if (utils::is_blank(library_name) || !valid_document_id(document_id)) return figures;
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path manifest_path = dir / "figures" / document_id / pdf::kFigureManifestFileName;
  if (!examine_path(manifest_path)) return figures;
  PAPYREL_TRY(auto manifest, pdf::read_figure_manifest(manifest_path));
  const fs::path folder = manifest_path.parent_path();
  for (auto& record : manifest.figures) {
    const fs::path full = folder / record.file;
    auto facts = examine_path(full);
    // A record whose image is gone, or is not a regular file, is left out without failing the rest
    // of the list.
    if (!facts || !facts->is_regular) continue;
    figures.push_back({std::move(record), path_text(full)});
  }
  return figures;
}

Result<std::string> read_library_figure_base64(const std::string& library_name, const std::string& document_id,
                                               const std::string& figure_id) {
  // Unlike the listing, bad parameters are an error here, since an empty string would look like a
  // figure with no bytes.
  if (utils::is_blank(library_name) || utils::is_blank(figure_id) || !valid_document_id(document_id))
    return Err("Invalid parameters");
  if (figure_id.find_first_of("/\\") != std::string::npos || figure_id.find("..") != std::string::npos)
    return Err("Invalid figure id");
  PAPYREL_TRY(auto dir, store::library_data_dir(library_name));
  const fs::path manifest_path = dir / "figures" / document_id / pdf::kFigureManifestFileName;
  if (!examine_path(manifest_path)) return Err("No figures for this document");
  PAPYREL_TRY(auto manifest, pdf::read_figure_manifest(manifest_path));
  auto record = std::find_if(manifest.figures.begin(), manifest.figures.end(),
                             [&](const pdf::FigureRecord& r) { return r.id == figure_id; });
  if (record == manifest.figures.end()) return Err("Figure not found");

  const fs::path folder = manifest_path.parent_path();
  const fs::path candidate = folder / record->file;
  // The manifest is data on disk: its `file` must not lead out of the figure folder, neither by
  // its text ("../x", an absolute path) nor through a link.
  if (!path_begins_with(candidate.lexically_normal(), folder.lexically_normal())) return Err("Invalid figure path");
  // The text check cannot see links, so an existing file is compared again in canonical form. A
  // path that resolves to the folder itself is refused as well. A missing file skips this block
  // and the read below reports it.
  if (examine_path(candidate)) {
    auto real_file = canonical_form(candidate);
    auto real_folder = canonical_form(folder);
    if (!real_file || !real_folder || !path_begins_with(*real_file, *real_folder) ||
        same_path_components(*real_file, *real_folder))
      return Err("Invalid figure path");
  }
  PAPYREL_TRY(auto bytes, utils::read_file(candidate));
  return utils::base64_encode(bytes);
}

}  // namespace papyrel::library

#include "commands/docx/docx_commands.h"

#include "commands/docx/docx_export.h"
#include "utils/app_data_dir.h"
#include "utils/app_log.h"

namespace papyrel::commands::docx {

Result<std::filesystem::path> resolve_document_image(const std::string& document_id, const std::string& asset_path) {
  if (document_id.empty() || document_id.find("..") != std::string::npos ||
      document_id.find_first_of("/\\") != std::string::npos)
    return Err("Invalid document id");
  constexpr std::string_view kPrefix = "assets/";
  const std::string_view name = std::string_view(asset_path).substr(
      asset_path.starts_with(kPrefix) ? kPrefix.size() : asset_path.size());
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return Err("Invalid asset path");
  PAPYREL_TRY(auto app_data, utils::get_app_data_dir());
  std::error_code ec;
  auto path = std::filesystem::canonical(app_data / "assets" / "images" / document_id / name, ec);
  if (ec) return Errf("Failed to read asset: {}", ec.message());
  return path;
}

Status write_docx_to_path(std::string path, std::optional<std::string> document_id,
                          std::vector<DocxExportBlock> blocks) {
  PAPYREL_TRY(auto warnings,
              write_docx_file(std::filesystem::path(path), document_id, std::move(blocks), &resolve_document_image));
  for (const auto& warning : warnings) utils::append_app_log("[docx] " + warning);
  return {};
}

void register_docx_commands(app::CommandRegistry& r) {
  r.bind("write_docx_to_path", &write_docx_to_path, app::arg<std::string>("path"), app::opt<std::string>("documentId"),
         app::arg<std::vector<DocxExportBlock>>("blocks"));
}

}  // namespace papyrel::commands::docx

#include "latex/commands.h"

#include "latex/latex_actions.h"

namespace papyrel::commands::latex {

void register_latex_commands(app::CommandRegistry& r) {
  // Only a request the body will accept takes a ticket: a malformed one must not cancel a compile.
  r.async("compile_latex", &compile_latex_command, app::arg<std::string>("source"), app::opt<std::string>("documentId"),
          app::opt<bool>("background"), app::arrival<std::uint64_t>())
      .on_arrival([](const app::Call& call) -> std::any {
        if (!app::decode_required_arg<std::string>(call, "source") ||
            !app::decode_optional_arg<std::string>(call, "documentId") ||
            !app::decode_optional_arg<bool>(call, "background"))
          return {};
        return take_compile_ticket();
      });
  r.sync("cancel_latex_compile", &cancel_latex_compile_command);
  r.sync("repair_imported_latex", &repair_imported_latex_command, app::arg<std::string>("source"));
  r.sync("write_latex_to_path", &write_latex_to_path_command, app::arg<std::string>("path"),
         app::arg<std::string>("source"));
  r.sync("write_pdf_to_path", &write_pdf_to_path_command, app::arg<std::string>("path"),
         app::arg<std::string>("pdfBase64"));
  r.sync("read_preview_pdf_bytes", &read_preview_pdf_bytes_command, app::arg<std::string>("path"));
  r.sync("copy_preview_pdf_to_path", &copy_preview_pdf_to_path_command, app::arg<std::string>("srcPath"),
         app::arg<std::string>("destPath"));
}

}  // namespace papyrel::commands::latex

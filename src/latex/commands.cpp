/*
 * Binds each LaTeX command name to the function that runs it and to the names and types of its
 * arguments. Only the compile is registered as async: its arrival hook takes a ticket, which the
 * body receives as its last argument, after the three sent by the caller.
 */
#include "latex/commands.h"

#include "latex/latex_actions.h"

namespace papyrel::latex {

void register_latex_commands(kernel::CommandRegistry& r) {
  // Only a request the body will accept takes a ticket: a malformed one must not cancel a compile.
  r.async("compile_latex", &compile_latex_command, kernel::arg<std::string>("source"),
          kernel::opt<std::string>("documentId"), kernel::opt<bool>("background"), kernel::arrival<std::uint64_t>())
      .on_arrival([](const kernel::Call& call) -> std::any {
        // These checks mirror the argument list of the registration, so a change to a name or type
        // there has to be made here too. The empty value returned on a mismatch means that no
        // ticket was taken.
        if (!kernel::decode_required_arg<std::string>(call, "source") ||
            !kernel::decode_optional_arg<std::string>(call, "documentId") ||
            !kernel::decode_optional_arg<bool>(call, "background"))
          return {};
        return take_compile_ticket();
      });
  r.sync("cancel_latex_compile", &cancel_latex_compile_command);
  r.sync("repair_imported_latex", &repair_imported_latex_command, kernel::arg<std::string>("source"));
  r.sync("write_latex_to_path", &write_latex_to_path_command, kernel::arg<std::string>("path"),
         kernel::arg<std::string>("source"));
  r.sync("write_pdf_to_path", &write_pdf_to_path_command, kernel::arg<std::string>("path"),
         kernel::arg<std::string>("pdfBase64"));
  r.sync("read_preview_pdf_bytes", &read_preview_pdf_bytes_command, kernel::arg<std::string>("path"));
  r.sync("copy_preview_pdf_to_path", &copy_preview_pdf_to_path_command, kernel::arg<std::string>("srcPath"),
         kernel::arg<std::string>("destPath"));
}

}  // namespace papyrel::latex

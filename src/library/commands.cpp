/*
 * Binds the names of the library commands to the functions that carry them out, together with the
 * names under which their arguments arrive. Most functions are handed over as they are or through
 * a small lambda that moves its arguments on. Three lookups go through wrappers first, which turn
 * an optional value or a map into JSON while letting errors through unchanged.
 */
#include "library/commands.h"

#include "kernel/command_registry.h"
#include "library/abstracts.h"
#include "library/document_removal.h"
#include "library/documents.h"
#include "library/figures.h"
#include "library/import_state.h"
#include "library/library_info.h"
#include "library/lifecycle.h"
#include "library/ui_files.h"

namespace papyrel::library {

namespace {

using kernel::arg;
using kernel::opt;
using ordered_json = nlohmann::ordered_json;

// Keeps "nothing stored" apart from "could not be read": an empty optional becomes JSON null in a
// successful answer, while a failed lookup has already left the wrapper through PAPYREL_TRY.
template <class T>
ordered_json json_or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

Result<ordered_json> get_domain_labels_command(const std::string& library_key) {
  PAPYREL_TRY(auto entry, get_domain_labels(library_key));
  return json_or_null(entry);
}

Result<ordered_json> get_history_keywords_command(const std::string& library_name) {
  PAPYREL_TRY(auto map, get_history_keywords(library_name));
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed JSON
  // value would be null. The keys keep the order in which the map is walked.
  ordered_json j = ordered_json::object();
  for (const auto& [key, entry] : map) j[key] = entry;
  return j;
}

Result<ordered_json> get_library_import_document_id_prefix_command(const std::string& library_name) {
  PAPYREL_TRY(auto prefix, get_library_import_document_id_prefix(library_name));
  return json_or_null(prefix);
}

}  // namespace

void register_library_commands(kernel::CommandRegistry& r) {
  r.async(
      "get_library_info", [](std::string name) { return get_library_info(std::move(name)); },
      arg<std::string>("libraryName"));
  // The argument descriptions stand in the order of the handler's parameters. Both are strings
  // here, so swapping the two descriptions would still compile but pass the folder as the library
  // name.
  r.async(
      "set_library_folder_path",
      [](const std::string& name, const std::string& folder) { return apply_library_folder_path(name, folder); },
      arg<std::string>("libraryName"), arg<std::string>("newFolderPath"));

  r.async(
      "get_library_documents", [](std::string name) { return get_library_documents(std::move(name)); },
      arg<std::string>("libraryName"));
  // The search is optional in both the description and the parameter, so leaving it out reaches
  // get_library_documents_page as an empty optional. Offset and limit share a type, so their order
  // matters as well.
  r.async(
      "get_library_documents_page",
      [](std::string name, std::uint32_t offset, std::uint32_t limit, std::optional<std::string> search) {
        return get_library_documents_page(std::move(name), offset, limit, std::move(search));
      },
      arg<std::string>("libraryName"), arg<std::uint32_t>("offset"), arg<std::uint32_t>("limit"),
      opt<std::string>("search"));
  // Takes the same optional search as the paging command, so a caller can send one search text to
  // both when it needs a total beside a page.
  r.async(
      "count_library_documents",
      [](std::string name, std::optional<std::string> search) {
        return count_library_documents(std::move(name), std::move(search));
      },
      arg<std::string>("libraryName"), opt<std::string>("search"));

  r.async("is_library_folder_import_in_progress", &is_library_folder_import_in_progress,
          arg<std::string>("libraryName"));
  r.async("get_library_import_document_id_prefix", &get_library_import_document_id_prefix_command,
          arg<std::string>("libraryName"));
  r.async(
      "get_library_pending_pdf_stats", [](std::string name) { return get_library_pending_pdf_stats(std::move(name)); },
      arg<std::string>("libraryName"));
  r.async(
      "list_pending_pdf_paths_for_library", [](std::string name) { return list_pending_pdf_paths(std::move(name)); },
      arg<std::string>("libraryName"));
  r.async(
      "get_library_failed_import_pdfs",
      [](std::string name) { return get_library_failed_import_pdfs(std::move(name)); },
      arg<std::string>("libraryName"));

  r.async("remove_library_document", &remove_library_document, arg<std::string>("libraryName"),
          arg<std::string>("documentId"));

  r.async("list_library_document_figures", &list_library_document_figures, arg<std::string>("libraryName"),
          arg<std::string>("documentId"));
  // The one command here registered with sync; the others use async.
  r.sync("read_library_figure_base64", &read_library_figure_base64, arg<std::string>("libraryName"),
         arg<std::string>("documentId"), arg<std::string>("figureId"));

  r.async("get_library_abstracts", &get_library_abstracts, arg<std::string>("libraryName"));

  r.async("get_domain_labels", &get_domain_labels_command, arg<std::string>("libraryKey"));
  // Labels and ts are required, while titlesHash and titleKeys may be left out and then arrive as
  // empty optionals.
  r.async("set_domain_labels", &set_domain_labels, arg<std::string>("libraryKey"),
          arg<std::vector<std::string>>("labels"), arg<std::uint64_t>("ts"), opt<std::string>("titlesHash"),
          opt<std::vector<std::string>>("titleKeys"));
  r.async("get_history_keywords", &get_history_keywords_command, arg<std::string>("libraryName"));
  // Setting and appending take the same map type under different argument names, entries and
  // newEntries, so a caller that switches from one to the other must rename the argument too.
  r.async("set_history_keywords", &set_history_keywords, arg<std::string>("libraryName"),
          arg<HistoryKeywordMap>("entries"));
  r.async("append_history_keywords", &append_history_keywords, arg<std::string>("libraryName"),
          arg<HistoryKeywordMap>("newEntries"));

  r.async("list_paper_libraries", &list_paper_libraries_command);
  r.async("list_registered_paper_libraries", &list_registered_paper_libraries_command);
  r.async("create_paper_library", &create_paper_library_command, arg<std::string>("libraryName"));
  r.async("get_selected_paper_libraries", &get_selected_paper_libraries_command);
  r.async("set_selected_paper_libraries", &set_selected_paper_libraries_command,
          arg<std::vector<std::string>>("libraries"));
  r.async("has_library_data", &has_library_data_command, arg<std::string>("libraryName"));
}

}  // namespace papyrel::library

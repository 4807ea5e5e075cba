/*
 * Holds the fixed list of callable commands as plain data and answers lookups by name. The list
 * lives in one static vector built on first use, and a second static structure groups its row
 * numbers by the length of the name. A lookup checks the length, picks the group for that length
 * and compares only the names in it, then hands back the row number. That number indexes the same
 * sequence command_table() exposes, so a caller can go from a name to a row without a second
 * search. Nothing changes after the first use, so concurrent readers need no lock.
 */
#include "kernel/command_table.h"

#include <array>

namespace papyrel::app {

namespace {

// Single owner of the rows. Being a function-local static, the vector is built on the first call,
// whichever of the two public functions gets there first, and the language makes that first call
// safe across threads. A namespace-scope vector would instead depend on static initialisation
// order if another translation unit asked for a command during start-up. Building from the braced
// list copies each row with its argument vector, a cost paid once per process.
const std::vector<CommandSpec>& table() {
  // Each row reads: name, subsystem number, mode, whether the body also gets the application
  // handle, then the arguments as {key, type, optional}. In get_library_documents_page the
  // subsystem is 3, the mode is Async, no handle is passed, libraryName, offset and limit are
  // required, and search may be left out. The names, keys and types are string views over
  // literals, which live as long as the program. A view over a temporary or a local string would
  // dangle here. A row without arguments still writes {} in the last place.
  static const std::vector<CommandSpec> kTable = {
    {"get_app_config", 1, Mode::Sync, false, {}},
    {"greet", 1, Mode::Sync, false, {{"name", "string", false}}},
    {"set_app_config", 1, Mode::Sync, false, {{"config", "record AppConfig", false}}},
    {"write_app_log", 1, Mode::Sync, false, {{"message", "string", false}}},
    {"append_history_keywords", 3, Mode::Async, false, {{"libraryName", "string", false}, {"newEntries", "list of HistoryKeywordEntry", false}}},
    {"count_library_documents", 3, Mode::Async, false, {{"libraryName", "string", false}, {"search", "string", true}}},
    {"create_paper_library", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"delete_paper_library", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_domain_labels", 3, Mode::Async, false, {{"libraryKey", "string", false}}},
    {"get_history_keywords", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_abstracts", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_documents", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_documents_page", 3, Mode::Async, false, {{"libraryName", "string", false}, {"offset", "u32", false}, {"limit", "u32", false}, {"search", "string", true}}},
    {"get_library_failed_import_pdfs", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_import_document_id_prefix", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_info", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_library_pending_pdf_stats", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"get_selected_paper_libraries", 3, Mode::Async, false, {}},
    {"has_library_data", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"is_library_folder_import_in_progress", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"list_library_document_figures", 3, Mode::Async, false, {{"libraryName", "string", false}, {"documentId", "string", false}}},
    {"list_paper_libraries", 3, Mode::Async, false, {}},
    {"list_pending_pdf_paths_for_library", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"list_registered_paper_libraries", 3, Mode::Async, false, {}},
    {"list_stalled_folder_imports", 3, Mode::Async, false, {}},
    {"manual_enrich_library_openalex", 3, Mode::Async, false, {{"libraryName", "string", false}, {"allEntries", "boolean", true}}},
    {"manual_journal_rank_library_cmd", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"prune_missing_library_pdfs", 3, Mode::Async, false, {{"libraryName", "string", false}}},
    {"prune_missing_library_pdfs_all", 3, Mode::Async, false, {}},
    {"read_library_figure_base64", 3, Mode::Sync, false, {{"libraryName", "string", false}, {"documentId", "string", false}, {"figureId", "string", false}}},
    {"remove_library_document", 3, Mode::Async, false, {{"libraryName", "string", false}, {"documentId", "string", false}}},
    {"set_domain_labels", 3, Mode::Async, false, {{"libraryKey", "string", false}, {"labels", "list of string", false}, {"ts", "u64", false}, {"titlesHash", "string", true}, {"titleKeys", "list of strings", true}}},
    {"set_history_keywords", 3, Mode::Async, false, {{"libraryName", "string", false}, {"entries", "list of HistoryKeywordEntry", false}}},
    {"set_library_folder_path", 3, Mode::Async, false, {{"libraryName", "string", false}, {"newFolderPath", "string", false}}},
    {"set_selected_paper_libraries", 3, Mode::Async, false, {{"libraries", "list of string", false}}},
    {"generate_embeddings", 6, Mode::Async, false, {{"texts", "list of string", false}, {"batchSize", "u64", true}}},
    {"chunk_pdf_pages", 7, Mode::Async, false, {{"pages", "list of PDFPage", false}, {"documentId", "string", false}, {"options", "record ChunkingOptions", true}}},
    {"debug_search_pdf_text", 7, Mode::Async, false, {{"filePath", "string", false}, {"searchTerm", "string", false}}},
    {"import_pdf_directory", 7, Mode::Async, false, {{"directoryPath", "string", false}, {"documentIdPrefix", "string", false}}},
    {"import_pdf_directory_complete", 7, Mode::Async, true, {{"directoryPath", "string", false}, {"documentIdPrefix", "string", false}, {"libraryName", "string", true}, {"taskId", "string", true}}},
    {"parse_pdf", 7, Mode::Async, false, {{"filePath", "string", false}}},
    {"read_pdf_citation_metadata", 7, Mode::Async, false, {{"filePath", "string", false}}},
    {"scan_pdf_directory", 7, Mode::Async, false, {{"path", "string", false}}},
    {"cancel_import_task", 8, Mode::Async, false, {{"taskId", "string", false}}},
    {"clear_import_task_data", 8, Mode::Async, false, {{"taskId", "string", false}}},
    {"get_import_task_status", 8, Mode::Async, false, {{"taskId", "string", false}}},
    {"get_pending_cold_start_imports", 8, Mode::Sync, false, {}},
    {"pause_import_task", 8, Mode::Async, false, {{"taskId", "string", false}}},
    {"resume_import_task", 8, Mode::Async, false, {{"taskId", "string", false}}},
    {"start_background_import", 8, Mode::Async, true, {{"taskId", "string", false}, {"directoryPath", "string", false}, {"documentIdPrefix", "string", false}, {"libraryName", "string", true}}},
    {"start_background_import_folder_new_pdfs", 8, Mode::Async, true, {{"taskId", "string", false}, {"libraryName", "string", false}, {"documentIdPrefix", "string", false}}},
    {"clear_vector_db", 9, Mode::Async, false, {}},
    {"get_chunk_context", 9, Mode::Async, false, {{"documentId", "string", false}, {"startIndex", "u64", false}, {"endIndex", "u64", false}, {"contextBefore", "u64", true}, {"contextAfter", "u64", true}}},
    {"get_document_evidence_chunks", 9, Mode::Async, false, {{"documentId", "string", false}, {"libraryNames", "list of string", false}}},
    {"has_vector_db_data", 9, Mode::Async, false, {}},
    {"hybrid_search", 9, Mode::Async, false, {{"query", "string", false}, {"topK", "u64", true}, {"libraryNames", "list of string", true}, {"strictCommonWordMatch", "boolean", true}}},
    {"keyword_search", 9, Mode::Async, false, {{"query", "string", false}, {"topK", "u64", true}, {"libraryNames", "list of string", true}}},
    {"keyword_search_batch", 9, Mode::Async, false, {{"queries", "list of string", false}, {"topK", "u64", true}, {"libraryNames", "list of strings", true}, {"strictCommonWordMatch", "boolean", true}}},
    {"semantic_search", 9, Mode::Async, false, {{"query", "string", false}, {"topK", "u64", true}}},
    {"store_chunks", 9, Mode::Async, false, {{"chunks", "list of Chunk", false}, {"embeddings", "list of list of f32", false}}},
    {"warmup_vector_db", 9, Mode::Async, false, {}},
    {"copy_document_asset_image_to_clipboard", 11, Mode::Sync, false, {{"documentId", "string", false}, {"relativePath", "string", false}}},
    {"copy_image_base64_to_clipboard", 11, Mode::Sync, false, {{"base64Data", "string", false}}},
    {"create_document", 11, Mode::Sync, false, {{"id", "string", true}}},
    {"create_document_version", 11, Mode::Sync, false, {{"id", "string", false}, {"content", "string", false}, {"name", "string", false}, {"reason", "string", false}}},
    {"delete_document", 11, Mode::Sync, false, {{"id", "string", false}}},
    {"delete_document_asset", 11, Mode::Sync, false, {{"documentId", "string", false}, {"relativePath", "string", false}}},
    {"get_document", 11, Mode::Sync, false, {{"id", "string", false}}},
    {"get_document_citation_state", 11, Mode::Sync, false, {{"id", "string", false}}},
    {"get_document_version", 11, Mode::Sync, false, {{"id", "string", false}, {"versionId", "i64", false}}},
    {"list_document_assets", 11, Mode::Sync, false, {{"documentId", "string", false}}},
    {"list_document_tags", 11, Mode::Sync, false, {}},
    {"list_document_versions", 11, Mode::Sync, false, {{"id", "string", false}}},
    {"list_documents", 11, Mode::Sync, false, {}},
    {"read_document_asset_as_base64", 11, Mode::Sync, false, {{"documentId", "string", false}, {"relativePath", "string", false}}},
    {"read_pdf_text_for_document_import", 11, Mode::Async, true, {{"path", "string", false}, {"documentId", "string", true}, {"figureExtractionMode", "PdfFigureExtractionMode", true}}},
    {"restore_document_version", 11, Mode::Sync, false, {{"id", "string", false}, {"versionId", "i64", false}, {"expectedContent", "string", false}}},
    {"save_document_asset", 11, Mode::Sync, false, {{"documentId", "string", false}, {"sourcePath", "string", false}}},
    {"save_document_asset_base64", 11, Mode::Sync, false, {{"documentId", "string", false}, {"requestedName", "string", false}, {"base64Data", "string", false}}},
    {"save_document_citation_state", 11, Mode::Sync, false, {{"id", "string", false}, {"content", "string", false}, {"style", "string", false}, {"references", "list of StoryReference", false}, {"occurrences", "list of StoryCitation", false}}},
    {"search_documents", 11, Mode::Sync, false, {{"query", "string", false}}},
    {"set_document_tags", 11, Mode::Sync, false, {{"id", "string", false}, {"tags", "list of string", false}}},
    {"update_document_content", 11, Mode::Sync, false, {{"id", "string", false}, {"content", "string", false}}},
    {"update_document_metadata", 11, Mode::Sync, false, {{"id", "string", false}, {"title", "string", true}, {"status", "string", true}}},
    {"append_chat_message", 12, Mode::Sync, false, {{"appendChatMessageArgs", "record AppendChatMessageArgs", false}}},
    {"create_chat_session", 12, Mode::Sync, false, {{"id", "string", false}, {"title", "string", true}}},
    {"delete_chat_session", 12, Mode::Sync, false, {{"deleteChatSessionArgs", "record DeleteChatSessionArgs", false}}},
    {"get_chat_session_messages", 12, Mode::Sync, false, {{"getChatSessionMessagesArgs", "record GetChatSessionMessagesArgs", false}}},
    {"list_chat_sessions", 12, Mode::Sync, false, {}},
    {"llm_openai_chat", 12, Mode::Async, false, {{"args", "record LlmOpenaiChatArgs", false}}},
    {"llm_openai_chat_stream", 12, Mode::Async, false, {{"baseUrl", "string", false}, {"body", "any", false}, {"onChunk", "channel", false}, {"requestId", "string", true}, {"clientLocale", "string", true}, {"papyrelFeature", "string", true}}},
    {"llm_openai_chat_stream_abort", 12, Mode::Sync, false, {{"requestId", "string", true}}},
    {"llm_openai_embeddings", 12, Mode::Async, false, {{"args", "record LlmOpenaiEmbeddingsArgs", false}}},
    {"update_chat_session_title", 12, Mode::Sync, false, {{"updateChatSessionTitleArgs", "record UpdateChatSessionTitleArgs", false}}},
    {"cancel_gec_check", 13, Mode::Sync, false, {}},
    {"gec_check_paragraph", 13, Mode::Async, true, {{"text", "string", false}, {"mode", "string", false}, {"requestId", "string", true}, {"paragraphLineIndices", "list of u64", true}}},
    {"get_pubmed_debug_status", 14, Mode::Sync, false, {}},
    {"lookup_openalex_work_metadata", 14, Mode::Async, false, {{"query", "string", false}, {"perPage", "u32", true}}},
    {"lookup_pubmed_metadata", 14, Mode::Async, false, {{"query", "string", false}, {"retmax", "u32", true}}},
    {"search_openalex_oa_works", 14, Mode::Async, false, {{"query", "string", false}, {"perPage", "u32", true}}},
    {"search_pubmed_articles", 14, Mode::Async, false, {{"query", "string", false}, {"retmax", "u32", true}}},
    {"cancel_web_paper_download_task", 15, Mode::Sync, false, {{"taskId", "string", false}}},
    {"clear_web_paper_download_task", 15, Mode::Sync, false, {{"taskId", "string", false}}},
    {"delete_web_paper_download_files", 15, Mode::Async, false, {{"libraryName", "string", false}, {"paths", "list of string", false}}},
    {"download_pdfs_to_library", 15, Mode::Async, false, {{"libraryName", "string", false}, {"items", "list of DownloadPdfItem", false}, {"taskId", "string", true}}},
    {"ensure_library_web_download_dir", 15, Mode::Async, false, {{"libraryName", "string", false}}},
    {"extract_open_access_evidence_rows", 15, Mode::Async, false, {{"items", "list of EvidencePdfExtractItem", false}, {"queries", "list of string", false}}},
    {"get_openalex_debug_status", 15, Mode::Sync, false, {}},
    {"cancel_latex_compile", 16, Mode::Sync, false, {}},
    {"compile_latex", 16, Mode::Async, true, {{"source", "string", false}, {"documentId", "string", true}, {"background", "boolean", true}}},
    {"copy_preview_pdf_to_path", 16, Mode::Sync, false, {{"srcPath", "string", false}, {"destPath", "string", false}}},
    {"read_preview_pdf_bytes", 16, Mode::Sync, false, {{"path", "string", false}}},
    {"repair_imported_latex", 16, Mode::Sync, false, {{"source", "string", false}}},
    {"write_latex_to_path", 16, Mode::Sync, false, {{"path", "string", false}, {"source", "string", false}}},
    {"write_pdf_to_path", 16, Mode::Sync, false, {{"path", "string", false}, {"pdfBase64", "string", false}}},
    {"write_docx_to_path", 17, Mode::Sync, false, {{"path", "string", false}, {"documentId", "string", true}, {"blocks", "list of DocxExportBlock", false}}},
    {"read_docx_from_path", 18, Mode::Async, false, {{"path", "string", false}, {"documentId", "string", true}}},
    {"copy_text_to_clipboard", 19, Mode::Sync, false, {{"text", "string", false}}},
    {"debug_log_llm_messages", 19, Mode::Sync, false, {{"messages", "list of DebugChatMessage", false}}},
    {"find_reference_manager_pdf_folder", 19, Mode::Async, true, {{"manager", "string", false}}},
    {"get_pdf_viewer_capabilities", 19, Mode::Sync, false, {}},
    {"open_external_url_in_shell", 19, Mode::Sync, false, {{"url", "string", false}}},
    {"open_folder_in_shell", 19, Mode::Sync, false, {{"path", "string", false}}},
    {"open_pdf_with_page", 19, Mode::Async, false, {{"filePath", "string", false}, {"pageNumber", "u32", true}, {"searchText", "string", true}}},
    {"open_pdf_with_page_detailed", 19, Mode::Async, false, {{"filePath", "string", false}, {"pageNumber", "u32", true}, {"searchText", "string", true}}},
    {"read_file_as_base64", 19, Mode::Sync, false, {{"path", "string", false}}},
    {"read_user_picked_image_as_base64", 19, Mode::Sync, false, {{"path", "string", false}}},
    {"clear_writing_search_results_cache_all", 20, Mode::Sync, false, {}},
    {"delete_abandoned_manual_writing_search_cache_files", 20, Mode::Sync, false, {}},
    {"delete_legacy_writing_search_results_cache", 20, Mode::Sync, false, {{"documentId", "string", false}}},
    {"delete_web_paper_recommend_cache", 20, Mode::Sync, false, {{"documentId", "string", false}}},
    {"delete_writing_recommended_search_cache", 20, Mode::Sync, false, {{"libraryKey", "string", false}}},
    {"delete_writing_search_cache_root_json_file", 20, Mode::Sync, false, {{"fileName", "string", false}}},
    {"get_feedback_logs", 20, Mode::Sync, false, {}},
    {"list_writing_search_cache_root_json_files", 20, Mode::Sync, false, {}},
    {"read_legacy_writing_search_results_cache", 20, Mode::Sync, false, {{"documentId", "string", false}}},
    {"read_web_paper_recommend_cache", 20, Mode::Sync, false, {{"documentId", "string", false}}},
    {"read_writing_assist_trace", 20, Mode::Sync, false, {{"documentId", "string", false}}},
    {"read_writing_recommended_search_cache", 20, Mode::Sync, false, {{"libraryKey", "string", false}}},
    {"read_writing_search_cache_root_json_file", 20, Mode::Sync, false, {{"fileName", "string", false}}},
    {"record_llm_call_meta", 20, Mode::Sync, false, {{"callSite", "string", false}, {"metaJson", "string", true}}},
    {"submit_feedback_via_backend", 20, Mode::Async, false, {{"input", "record SubmitFeedbackInput", false}}},
    {"write_llm_call_log", 20, Mode::Sync, false, {{"callSite", "string", false}, {"payload", "string", false}}},
    {"write_web_paper_recommend_cache", 20, Mode::Sync, false, {{"documentId", "string", false}, {"payload", "string", false}}},
    {"write_writing_assist_trace", 20, Mode::Sync, false, {{"documentId", "string", false}, {"payload", "string", false}}},
    {"write_writing_recommended_search_cache", 20, Mode::Sync, false, {{"libraryKey", "string", false}, {"payload", "string", false}}},
  };
  // Returned by reference to a const object, so the rows keep their addresses until the program
  // ends. The spans given out by command_table() and the row numbers kept in the length groups
  // rely on the vector never growing or being reordered after it is built.
  return kTable;
}

// Upper bound, in bytes, on the names a lookup can find. The longest name in the table,
// delete_abandoned_manual_writing_search_cache_files, has 50, which leaves 14 to spare. A row with
// a longer name would still show up in command_table() but find_command() could not reach it, so
// raise this constant before adding one. The array of groups is sized from it and the guard in
// find_command() uses it too, so changing the number here is enough.
constexpr std::size_t kMaxNameLength = 64;

// Command indices by name length.
const std::array<std::vector<int>, kMaxNameLength + 1>& length_buckets() {
  // Built by a lambda that runs once, on the first lookup, so the array can be filled in a loop
  // and still end up const. It needs no upkeep when rows are added: a new row is sorted into its
  // group the next time the program starts.
  static const auto buckets = [] {
    // One slot for each length from 0 to kMaxNameLength inclusive, hence the + 1: with a limit of
    // 64 there are 65 slots, and a name of exactly 64 bytes uses the last one. The shortest name
    // is greet with 5 bytes, so slots 0 to 4 stay empty and an empty name finds nothing.
    std::array<std::vector<int>, kMaxNameLength + 1> b;
    // Calling table() here makes sure the rows exist before they are counted, so the two statics
    // cannot be initialised in the wrong order.
    const auto& t = table();
    // Walks the rows in table order, so every group lists its row numbers in ascending order. For
    // example, get_app_config (row 0) and set_app_config (row 2) both have 14 bytes and go into
    // slot 14 in that order, while greet (row 1) goes into slot 5. The size test keeps the slot
    // index inside the array. The row number is an int because find_command() returns it as one
    // and needs -1 for a miss.
    for (int i = 0; i < static_cast<int>(t.size()); ++i)
      if (t[i].name.size() <= kMaxNameLength) b[t[i].name.size()].push_back(i);
    return b;
  }();
  // The groups hold row numbers, not pointers or copies of names, so they mean something only
  // together with the vector from table().
  return buckets;
}

}  // namespace

// A view, not a copy: it costs nothing to pass around and stays valid for the life of the program.
// Its element order is the numbering find_command() uses, so inserting or moving a row shifts the
// numbers after it. Treat an index as valid within one build only and do not store it or write it
// into code as a constant.
std::span<const CommandSpec> command_table() { return table(); }

// Looking up "set_app_config" goes to slot 14, compares row 0 (get_app_config), which differs,
// then row 2, which matches, and returns 2. The match is exact: case counts, and neither
// surrounding spaces nor a prefix is accepted. The name need not be null-terminated, since only
// its size and bytes are read.
int find_command(std::string_view name) {
  // Must come before the slot access. The array's operator[] does not check its index, so a name
  // of 65 bytes or more would read past the last slot. This also disposes of very long input
  // without comparing a single byte.
  if (name.size() > kMaxNameLength) return -1;
  const auto& t = table();
  // All names in this slot have the right length already, so a mismatch can only be in the bytes.
  // If two rows ever shared a name, the earlier one would win each time and the later one could
  // not be reached, so names must stay unique across all subsystems, not just within a group.
  for (int i : length_buckets()[name.size()])
    if (t[i].name == name) return i;
  // Reached both when the slot is empty and when names of the same length differ. Callers must
  // test for -1 before indexing the span, which does not check its bounds.
  return -1;
}

}  // namespace papyrel::app

// Downloading papers found on the web into a folder: `download_pdfs_to_folder` fetches a list of
// papers, one after another, into the folder (for the command `download_pdfs_to_library`, the
// library's web_downloads folder) and answers one result per paper, the stored file or the reason
// it failed; one paper's failure never fails the batch. The library's own scans pick the new PDFs
// up from there.
//
// A batch may carry a task id chosen by the user interface. The process-wide registry
// `WEB_DOWNLOAD_CANCEL_FLAGS` maps task ids to shared cancel flags (one mutex, held only for one
// look-up, insertion or removal; the flags themselves are atomic). A flag is only ever set; an id
// disappears only when the interface clears it, so an id cancelled before its batch starts makes
// the batch record every item as cancelled. A batch keeps its own reference to its flag.
//
// File names: the suggested name, else the OpenAlex id, else "web_paper_<position>.pdf", made
// safe by `sanitize_pdf_file_stem` and unique in the folder by `unique_pdf_path`. The chosen name
// is reserved by creating it exclusively before the transfer, so two batches writing into one
// folder never share a name and no existing file is ever overwritten; a failed item removes only
// its own, still empty, reservation.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "downloads/pdf_url_guard.h"
#include "utils/result.h"

namespace papyrel::downloads {

using json = nlohmann::json;

// One paper to fetch: an object with the keys below (others ignored), or an array of the four
// values in this order.
struct DownloadPdfItem {
  std::string url;                                // "url", required; echoed in the result
  std::vector<std::string> urls;                  // "urls", absent: empty; null is a type error
  std::optional<std::string> suggested_filename;  // "suggestedFilename"
  std::optional<std::string> openalex_id;         // "openalexId", a work id or work URL
};
Status decode_value(const json& j, DownloadPdfItem& out);
inline const char* json_type_name(const DownloadPdfItem*) { return "struct DownloadPdfItem"; }

struct DownloadPdfResult {
  std::string url;                   // the item's url exactly as received
  std::optional<std::string> path;   // the stored PDF on success
  std::optional<std::string> error;  // the failure text otherwise
};
void to_json(nlohmann::ordered_json& j, const DownloadPdfResult& result);

struct DownloadPdfsResponse {
  std::string download_dir;  // "downloadDir"
  std::vector<DownloadPdfResult> items;
};
void to_json(nlohmann::ordered_json& j, const DownloadPdfsResponse& response);

// ---- cancel registry -------------------------------------------------------------------------

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The flag of `task_id`, inserted unset when the id is unknown.
CancelFlag web_download_cancel_flag(const std::string& task_id);

// The commands: set the task's flag (creating it set) and answer true; forget the task id.
bool cancel_web_paper_download_task(std::string task_id);
void clear_web_paper_download_task(std::string task_id);

// ---- file names ------------------------------------------------------------------------------

// Every character other than an ASCII letter, digit, "_", "-" or "." becomes one "_"; cut to 120
// bytes; "paper" when empty; ".pdf" appended unless it already ends so (in any letter case).
std::string sanitize_pdf_file_stem(std::string_view text);

// folder/name when nothing lies there, else folder/"<stem>_<n>.pdf" for the first free n in
// 2..999, else folder/"<stem>_<milliseconds since the epoch>.pdf". Creates nothing.
std::filesystem::path unique_pdf_path(const std::filesystem::path& folder, std::string_view file_name);

// ---- the batch -------------------------------------------------------------------------------

// The batch into an existing folder; tests pass a seam to reach their servers on 127.0.0.1.
Result<DownloadPdfsResponse> download_pdfs_to_folder(const std::filesystem::path& folder,
                                                     std::vector<DownloadPdfItem> items,
                                                     std::optional<std::string> task_id, const PdfClientSeam& seam);

// Path text as answered to the user interface (invalid UTF-8 replaced by U+FFFD).
std::string path_display_text(const std::filesystem::path& path);

}  // namespace papyrel::downloads

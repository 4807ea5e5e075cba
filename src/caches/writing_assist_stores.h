// Per-document stores of the writing assistant: the trace of its work on a document
// (<app data>/writing_assist_trace/) and the web paper recommendations shown for it
// (<app data>/web_paper_recommend_cache/). One file per document, named by cache_file_stem of the
// document id; the content is the interface's text, stored and answered unchanged.
//
// A write goes to "<stem>.json.<pid>.<nanos>.tmp" beside the target and is renamed over it, so a
// reader sees the old or the new text, never a part. No lock, no state in memory: every call works
// on the file system alone, and every call creates the store's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace papyrel::caches {

// The write with its fallback when the rename fails (the old target removed first). `label` names
// the store in the messages ("write {label} {}: {}", "remove old {label} {}: {}", "replace {label} {}: {}").
Status write_store_file(const std::filesystem::path& target, std::string_view payload, std::string_view label);

Result<std::optional<std::string>> read_writing_assist_trace(std::string document_id);
Status write_writing_assist_trace(std::string document_id, std::string payload);
Result<std::optional<std::string>> read_web_paper_recommend_cache(std::string document_id);
Status write_web_paper_recommend_cache(std::string document_id, std::string payload);
Status delete_web_paper_recommend_cache(std::string document_id);

}  // namespace papyrel::caches

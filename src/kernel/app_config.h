// The user settings kept in config.json in the app data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/result.h"

namespace papyrel::kernel {

enum class PdfFigureExtractionMode { RenderFullPage, RenderLayoutFigures, Auto };

std::string_view to_string(PdfFigureExtractionMode mode);
Status decode_value(const nlohmann::json& j, PdfFigureExtractionMode& out);
void to_json(nlohmann::ordered_json& j, PdfFigureExtractionMode mode);

struct AppConfig {
  std::optional<std::string> feedback_api_url;
  std::optional<PdfFigureExtractionMode> pdf_figure_extraction_mode;
};

Status decode_value(const nlohmann::json& j, AppConfig& out);
void to_json(nlohmann::ordered_json& j, const AppConfig& config);

// The built-in hosted feedback endpoint (a build setting; path /api/feedback).
std::string default_feedback_api_url();

Result<std::filesystem::path> config_file_path();
Result<AppConfig> get_app_config();
Status set_app_config(const AppConfig& config);
Status save_app_config(const AppConfig& config);
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);
std::string resolve_feedback_api_url(const std::optional<std::string>& text);

// Reads config.json text by the file's rules (one object, a field given twice is an error).
Result<AppConfig> parse_app_config(std::string_view text);
// The file layout: two-space indent, absent fields left out, "{}" when empty, no final newline.
std::string serialize_app_config(const AppConfig& config);

}  // namespace papyrel::kernel

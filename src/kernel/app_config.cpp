/*
 * Loads, merges and stores the user settings as JSON. A load checks the file's bytes for UTF-8,
 * parses them with a callback that watches depth and repeated fields, decodes the result and then
 * fills in the feedback URL. A save goes back through ordered JSON to an atomic write.
 * set_app_config joins both under the path's update lock, while save_app_config takes no lock
 * itself and replaces the whole content.
 */
#include "kernel/app_config.h"

#include <set>

#include "utils/app_data_dir.h"
#include "utils/app_log.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_decode.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"
#include "utils/text.h"

#ifndef PAPYREL_DEFAULT_FEEDBACK_API_URL
#define PAPYREL_DEFAULT_FEEDBACK_API_URL "https://feedback.papyrel.example/api/feedback"
#endif

namespace papyrel::kernel {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view to_string(PdfFigureExtractionMode mode) {
  switch (mode) {
    case PdfFigureExtractionMode::RenderFullPage: return "renderFullPage";
    case PdfFigureExtractionMode::RenderLayoutFigures: return "renderLayoutFigures";
    case PdfFigureExtractionMode::Auto: return "auto";
  }
  return "auto";
}

Status decode_value(const json& j, PdfFigureExtractionMode& out) {
  // A unit variant may also come as a one-entry object whose value is null: {"auto": null}.
  const bool unit_object = j.is_object() && j.size() == 1 && j.begin().value().is_null();
  if (!j.is_string() && !unit_object) return utils::invalid_type(j, "enum PdfFigureExtractionMode");
  // Both branches yield a reference into j, so nothing is copied: {"auto": null} gives its key
  // "auto".
  const std::string& s = unit_object ? j.begin().key() : j.get_ref<const std::string&>();
  if (s == "renderFullPage") out = PdfFigureExtractionMode::RenderFullPage;
  else if (s == "renderLayoutFigures") out = PdfFigureExtractionMode::RenderLayoutFigures;
  else if (s == "auto") out = PdfFigureExtractionMode::Auto;
  else return Errf("unknown variant `{}`, expected one of `renderFullPage`, `renderLayoutFigures`, `auto`", s);
  return {};
}

void to_json(nlohmann::ordered_json& j, PdfFigureExtractionMode mode) { j = std::string(to_string(mode)); }

Status decode_value(const json& j, AppConfig& out) {
  PAPYREL_CHECK(utils::expect_object(j, "AppConfig"));
  // Decoding into a local leaves out untouched when a field fails.
  AppConfig c;
  PAPYREL_CHECK(utils::optional_field(j, "feedback_api_url", c.feedback_api_url));
  PAPYREL_CHECK(utils::optional_field(j, "pdf_figure_extraction_mode", c.pdf_figure_extraction_mode));
  out = std::move(c);
  return {};
}

void to_json(nlohmann::ordered_json& j, const AppConfig& c) {
  // Without this, a fresh j would stay null when no field is set, instead of becoming an empty
  // object.
  j = nlohmann::ordered_json::object();
  if (c.feedback_api_url) j["feedback_api_url"] = *c.feedback_api_url;
  if (c.pdf_figure_extraction_mode) j["pdf_figure_extraction_mode"] = *c.pdf_figure_extraction_mode;
}

std::string default_feedback_api_url() { return PAPYREL_DEFAULT_FEEDBACK_API_URL; }

Result<fs::path> config_file_path() {
  PAPYREL_TRY(auto dir, utils::get_app_data_dir());
  return dir / "config.json";
}

namespace {

std::string line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  struct TooDeep {};
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  json parsed;
  try {
    // The root container starts at depth 0, so kMaxJsonDepth nested levels pass and one more
    // throws.
    parsed = json::parse(text.begin(), text.end(), [&](int depth, json::parse_event_t event, json& value) {
      // A file nested deeper than any JSON from outside may be is refused before it is built.
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          static_cast<std::size_t>(depth) >= utils::kMaxJsonDepth)
        throw TooDeep{};
      // Keys at depth 1 belong to the root object. A repeat has to be caught here, since the
      // parsed object holds each key once.
      if (event == json::parse_event_t::key && depth == 1) {
        auto key = value.get<std::string>();
        // Only the two known fields are checked; insert fails on the second sight of one, and the
        // first repeat is kept for the message.
        if ((key == "feedback_api_url" || key == "pdf_figure_extraction_mode") && !seen.insert(key).second &&
            !duplicate)
          duplicate = key;
      }
      return true;
    });
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    auto colon = what.rfind(": ");
    std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
    // byte counts from 1, so one less is the offset of the last byte read; the test keeps zero
    // from wrapping around.
    return Errf("{} at {}", reason, line_column(text, e.byte > 0 ? e.byte - 1 : 0));
  } catch (const TooDeep&) {
    return Errf("nesting deeper than {} levels", utils::kMaxJsonDepth);
  }
  // Tested after the parse, so a syntax error anywhere in the text is reported before a repeat.
  if (duplicate) return Errf("duplicate field `{}`", *duplicate);
  AppConfig config;
  PAPYREL_CHECK(decode_value(parsed, config));
  return config;
}

std::string serialize_app_config(const AppConfig& config) {
  nlohmann::ordered_json j;
  to_json(j, config);
  return utils::to_pretty_json(j);
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = utils::trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string resolve_feedback_api_url(const std::optional<std::string>& text) {
  if (auto t = non_empty_trimmed(text)) return *t;
  return default_feedback_api_url();
}

Result<AppConfig> get_app_config() {
  PAPYREL_TRY(auto path, config_file_path());
  AppConfig config;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing file is no error: the empty config goes on to get the default URL.
  if (!ec && fs::exists(st)) {
    auto text = utils::read_file(path);
    if (!text) return Errf("Failed to read config: {}", text.error());
    if (!utils::is_valid_utf8(*text)) return Err("Failed to read config: stream did not contain valid UTF-8");
    auto parsed = parse_app_config(*text);
    if (!parsed) return Errf("Invalid config JSON: {}", parsed.error());
    config = std::move(*parsed);
  }
  std::string url = resolve_feedback_api_url(config.feedback_api_url);
  utils::append_app_log(fmt::format("[config] resolve_feedback_api_url result: {}", url));
  // Every successful result thus carries a URL, while the extraction mode can still be absent.
  config.feedback_api_url = url;
  return config;
}

Status save_app_config(const AppConfig& config) {
  PAPYREL_TRY(auto path, config_file_path());
  std::string text;
  try {
    text = serialize_app_config(config);
  } catch (const std::exception& e) {
    return Errf("Serialize config: {}", e.what());
  }
  if (auto st = utils::write_file_atomic(path, text); !st) return Errf("Write config: {}", st.error());
  return {};
}

Status set_app_config(const AppConfig& config) {
  // The merge keeps the fields another window set meanwhile: the file's update lock is held from
  // the read to the write.
  PAPYREL_TRY(auto path, config_file_path());
  auto guard = utils::lock_path_for_update(path);
  if (!guard) return Errf("Write config: {}", guard.error());
  AppConfig current;
  // If the load fails, current stays empty and the write holds just the fields given. After a good
  // load the URL is already filled in, so setting the mode alone also stores a URL.
  if (auto loaded = get_app_config()) current = std::move(*loaded);
  // An absent field keeps the loaded value, so no field can be removed here. An empty URL does
  // overwrite, and the next load resolves it to the default.
  if (config.feedback_api_url) current.feedback_api_url = config.feedback_api_url;
  if (config.pdf_figure_extraction_mode) current.pdf_figure_extraction_mode = config.pdf_figure_extraction_mode;
  return save_app_config(current);
}

}  // namespace papyrel::kernel

/*
 * Reads the engine log as plain text, mostly line by line. Noise and repeated lines are dropped
 * before the error lines are picked, and the line number TeX reported selects the excerpt of the
 * compiled source. build_compile_diagnostics joins that error summary with what it finds on disk
 * about the engine's caches and folders. The remaining checks look for fixed phrases in the raw
 * log, and the two savers write below the app data folder when one is set.
 */
#include "latex/compile/diagnostics.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>

#include "kernel/resource_paths.h"
#include "latex/compile/engine_location.h"
#include "utils/app_data_dir.h"
#include "utils/atomic_file.h"
#include "utils/regex.h"
#include "utils/text.h"

namespace papyrel::latex {

namespace {

using utils::Regex;

constexpr std::size_t kSummaryMaxBytes = 3500;
constexpr std::size_t kTailLines = 12;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Expects a trimmed line, since "!" and "l." count only at its start. The markers are
// case-sensitive. A warning counts only when the same line says "undefined", as for an unresolved
// reference.
bool is_error_line(std::string_view line) {
  if (starts(line, "!") || starts(line, "l.")) return true;
  for (auto marker : {"LaTeX Error", "error:", "Error:", "Fatal error", "Emergency stop", "undefined control sequence",
                      "Undefined control sequence", "main.tex:"})
    if (has(line, marker)) return true;
  return has(line, "Warning") && has(line, "undefined");
}

// The largest character boundary at or below `max` bytes.
std::size_t char_boundary_at_most(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to a lead byte.
  // With max 3500 and a three-byte character at bytes 3499 to 3501, the cut becomes 3499 and the
  // character is dropped whole.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// An unsigned decimal line number made of 0-9 only; nothing when it is not one or too large.
std::optional<std::uint64_t> read_line_number(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // The characters are known to be digits here, so what can still fail is a number too large for
  // 64 bits, which from_chars reports as out of range.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A Linux file name may hold bytes that are not UTF-8, hence the conversion before it goes into
// the text.
std::string display(const std::filesystem::path& path) { return utils::to_valid_utf8(path.string()); }

}  // namespace

bool is_latex_log_noise(std::string_view raw) {
  const std::string line = utils::trim(raw);
  if (line.empty()) return true;
  if (starts(line, "Fontconfig error:") || has(line, "fontconfig error:") || starts(line, "note: Running") ||
      has(line, "is deprecated."))
    return true;
  // TeX prints "(" and the file name when it starts reading a file, so these lines only tell which
  // packages and classes were loaded.
  return starts(line, "(") && (has(line, ".sty") || has(line, ".cls") || has(line, ".def") || has(line, ".cfg"));
}

std::string extract_latex_errors(std::string_view log) {
  std::vector<std::string> errors;
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (auto raw : utils::split_lines(log)) {
    std::string line = utils::trim(raw);
    if (is_latex_log_noise(line) || !seen.insert(line).second) continue;
    // Copied rather than moved, because the same line is moved into `kept` next.
    if (is_error_line(line)) errors.push_back(line);
    kept.push_back(std::move(line));
  }
  // Without an error line the end of the log stands in: of 20 kept lines, `from` is 8 and the last
  // 12 are shown. A log of nothing but noise gives an empty string.
  if (errors.empty()) {
    const std::size_t from = kept.size() > kTailLines ? kept.size() - kTailLines : 0;
    errors.assign(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
  }
  std::string joined;
  for (const auto& line : errors) {
    if (!joined.empty()) joined.push_back('\n');
    joined += line;
  }
  if (joined.size() > kSummaryMaxBytes) {
    // The limit applies before the marker is added; the marker takes 20 bytes, so the result can
    // reach 3520.
    joined.resize(char_boundary_at_most(joined, kSummaryMaxBytes));
    joined += "\n\xE2\x80\xA6 (log truncated)";
  }
  return joined;
}

std::optional<std::string> latex_error_context(std::string_view log, std::string_view source) {
  static const Regex kFileLine = Regex::fixed(R"re(main\.tex:(\d+):)re");
  static const Regex kLogLine = Regex::fixed(R"re((?m)^l\.(\d+)\s)re");
  std::optional<std::uint64_t> reported;
  if (auto m = kFileLine.find(log)) reported = read_line_number(m->group(log, 1));
  // The "main.tex:N:" form is preferred; "l.N" at the start of a line is used only when the first
  // form is absent or its number cannot be read.
  if (!reported) {
    if (auto m = kLogLine.find(log)) reported = read_line_number(m->group(log, 1));
  }
  // Lines are counted from 1, so 0 names no line.
  if (!reported || *reported == 0) return std::nullopt;
  const auto lines = utils::split_lines(source);
  const std::uint64_t count = lines.size();
  if (count == 0) return std::nullopt;
  const std::uint64_t n = *reported;
  std::string out;
  std::uint64_t first = 0, last = 0, marked = 0;
  if (n <= count) {
    out = fmt::format("Compiled source near line {}:\n", n);
    first = n > 3 ? n - 3 : 1;
    last = std::min(n + 2, count);
    marked = n;
  } else {
    out = fmt::format("TeX reported line {}, but compiled source has only {} lines (showing tail):\n", n, count);
    first = count > 8 ? count - 8 : 1;
    last = count;
    marked = count;
  }
  for (std::uint64_t j = first; j <= last; ++j)
    out += fmt::format("{}{:>4} | {}\n", j == marked ? ">> " : "   ", j, lines[j - 1]);
  return out;
}

std::optional<std::string> undefined_control_sequence_hint(std::string_view log) {
  static const Regex kUndefined = Regex::fixed(R"re((?m)! Undefined control sequence\.\s*\r?\nl\.(\d+)\s*(.*)$)re");
  auto m = kUndefined.find(log);
  if (!m) return std::nullopt;
  const std::string text = utils::trim(m->group(log, 2));
  if (text.empty()) return std::nullopt;
  return fmt::format("TeX log (line {}): {}", m->group(log, 1), text);
}

// The two phrases may stand on different lines of the log.
bool is_missing_font_log(std::string_view log) { return has(log, "fontspec Error") && has(log, "cannot be found"); }

// Touches the disk: each cache's "files" folder is walked to count its entries, which takes time
// for a large cache. Lookups use error codes, so a missing marker file reads as false and an
// unknown working folder is left out.
std::string build_compile_diagnostics(const std::filesystem::path& engine,
                                      const std::vector<std::filesystem::path>& caches, std::string_view log,
                                      const std::optional<std::filesystem::path>& saved_source) {
  std::string out = "\n\n--- Diagnostics (for support) ---\n";
  out += fmt::format("TeX engine: {}\n", display(engine));
  if (caches.empty()) {
    out += "TeX caches: (none found \xE2\x80\x94 TeX Live needs none; run ./scripts/install-deps.sh to install it)\n";
  } else {
    out += fmt::format("TeX caches ({}):\n", caches.size());
    for (std::size_t i = 0; i < caches.size(); ++i) {
      std::error_code ec;
      const bool warm = std::filesystem::is_regular_file(caches[i] / ".cjk-warmup-ok", ec);
      out += fmt::format("  {}. {} (bundle_files={}, cjk_warmup={})\n", i + 1, display(caches[i]),
                         count_files_recursive(caches[i] / "files"), warm ? "true" : "false");
    }
  }
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) out += fmt::format("cwd: {}\n", display(cwd));
  if (auto exe = kernel::executable_path()) out += fmt::format("exe: {}\n", display(*exe));
  if (saved_source) {
    out += fmt::format("saved TeX: {}\n", display(*saved_source));
    if (auto dir = utils::app_data_dir_if_set()) out += fmt::format("app log: {}\n", display(*dir / "logs" / "app.log"));
  }
  const std::string summary = extract_latex_errors(log);
  if (!summary.empty()) out += "\nTeX log (summary):\n" + summary;
  return out;
}

// Lines are compared trimmed but written as they stand, so copies that differ only in indentation
// count as one and the first form survives.
std::string lines_once(std::string_view log) {
  std::string out;
  out.reserve(log.size());
  std::unordered_set<std::string> seen;
  bool last_blank = false;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = log.substr(start, last ? std::string_view::npos : end - start);
    start = last ? log.size() : end + 1;
    std::string trimmed = utils::trim(line);
    if (trimmed.empty()) {
      if (last_blank) continue;
      last_blank = true;
    } else {
      // A dropped copy leaves `last_blank` as it was, so the blank lines around it merge: "a",
      // blank, "a", blank, "b" becomes "a", blank, "b".
      if (!seen.insert(std::move(trimmed)).second) continue;
      last_blank = false;
    }
    out += line;
    if (!last) out.push_back('\n');
  }
  return out;
}

// The line is not trimmed, so an indented "!" does not count.
bool has_tex_error(std::string_view log) {
  for (auto line : utils::split_lines(log))
    if (starts(line, "!")) return true;
  return false;
}

// TeX also ships no page when an error stops it early, so the phrase alone does not prove an empty
// document.
bool is_empty_document_log(std::string_view log) { return has(log, "No pages of output.") && !has_tex_error(log); }

std::vector<std::string> missing_bibliography_files(std::string_view log) {
  std::vector<std::string> files;
  // Searches the list instead of using a set, because the order of the log has to be kept; a run
  // repeated in the log adds no name twice.
  auto add = [&](std::string_view name) {
    const std::string file = utils::trim(name);
    if (!file.empty() && std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
  };
  const auto lines = utils::split_lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (starts(line, "Bib file(s) not found in search path:") ||
        (has(line, "I WON'T RUN") && has(line, "because I don't find the following files:"))) {
      // The names follow, indented, one a line.
      for (std::size_t j = i + 1; j < lines.size() && starts(lines[j], "  ") && !utils::trim(lines[j]).empty(); ++j)
        add(lines[j]);
      continue;
    }
    constexpr std::string_view kBibtex = "I couldn't open database file ";
    if (const auto at = line.find(kBibtex); at != std::string_view::npos) add(line.substr(at + kBibtex.size()));
  }
  return files;
}

std::optional<std::filesystem::path> save_last_preview_source(std::string_view source) {
  auto dir = utils::app_data_dir_if_set();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // The error code is not looked at; the answer depends on the write below.
  std::filesystem::create_directories(*dir / "logs", ec);
  const auto path = *dir / "logs" / "last-preview-compile.tex";
  if (!utils::write_file_atomic(path, source)) return std::nullopt;
  return path;
}

// Best effort: the result of the write is discarded, so a caller cannot tell whether a log was
// kept.
void save_last_preview_log(std::string_view log) {
  auto dir = utils::app_data_dir_if_set();
  if (!dir) return;
  (void)utils::write_file_atomic(*dir / "logs" / "last-preview-tectonic.log", log);
}

}  // namespace papyrel::latex

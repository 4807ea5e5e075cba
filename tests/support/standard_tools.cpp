/*
 * Builds an argument list for pdftotext, runs it with a time limit and hands back its captured
 * standard output.
 */
#include "support/standard_tools.h"

#include <chrono>
#include <vector>

#include "utils/process.h"

namespace papyrel::testing {

std::optional<std::string> pdftotext(const std::filesystem::path& pdf, int first_page, int last_page) {
  std::vector<std::string> args{"pdftotext", "-q", "-enc", "UTF-8"};
  if (first_page > 0) args.insert(args.end(), {"-f", std::to_string(first_page)});
  if (last_page > 0) args.insert(args.end(), {"-l", std::to_string(last_page)});
  // The final "-" makes the tool write to standard output instead of a file beside the PDF, so
  // stdout_text holds the result.
  args.insert(args.end(), {pdf.string(), "-"});
  utils::ProcessOptions options;
  options.timeout = std::chrono::minutes(2);
  options.stdin_from_dev_null = true;
  auto run = utils::run_process(args, options);
  if (!run || !run->success()) return std::nullopt;
  return std::move(run->stdout_text);
}

}  // namespace papyrel::testing

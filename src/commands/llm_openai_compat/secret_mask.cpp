#include "commands/llm_openai_compat/secret_mask.h"

#include <array>

#include "utils/app_log.h"
#include "utils/regex.h"

namespace papyrel::commands::llm {

namespace {

// Each pattern captures: 1 what stays before the secret, 2 the secret.
constexpr std::array<const char*, 4> kPatterns = {
    // Authorization: Bearer abc   /   authorization=abc
    R"re((\bauthorization\s*[:=]\s*(?:(?:bearer|basic|token)\s+)?)([^\s"'\\,;&]+))re",
    // ?api_key=abc&...   (also at the start of a form body)
    R"re(((?:^|[?&\s])(?:api_key|apikey|key|token|access_token)=)([^&\s"'#\\]+))re",
    // "api_key": "abc"
    R"re(("(?:api_key|apikey|key|token|access_token|authorization)"\s*:\s*")((?:[^"\\]|\\.)*)(?="))re",
    // \"api_key\": \"abc\"  (JSON inside a JSON string)
    R"re((\\"(?:api_key|apikey|key|token|access_token|authorization)\\"\s*:\s*\\")((?:[^"\\]|\\[^"])*)(?=\\"))re",
};

const std::vector<utils::Regex>& patterns() {
  static const std::vector<utils::Regex>* compiled = [] {
    auto* list = new std::vector<utils::Regex>();
    utils::RegexOptions options;
    options.case_insensitive = true;
    for (const char* p : kPatterns) list->push_back(*utils::Regex::compile(p, options));
    return list;
  }();
  return *compiled;
}

}  // namespace

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  for (const auto& re : patterns()) {
    out = re.replace_all(out, [](std::string_view subject, const utils::RegexMatch& m) {
      return std::string(m.group(subject, 1)) + std::string(kMaskedSecret);
    });
  }
  return out;
}

void append_llm_log(std::string_view line) { utils::append_app_log(mask_secrets(line)); }

}  // namespace papyrel::commands::llm

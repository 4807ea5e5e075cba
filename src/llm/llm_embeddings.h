// The non-streamed calls: a whole chat answer and an embeddings answer from an OpenAI-compatible
// endpoint, each returned as the raw response text (a JSON string value), and aborting running
// chat calls.
#pragma once

#include <optional>
#include <string>

#include "llm/shared.h"
#include "utils/result.h"

namespace papyrel::llm {

// `baseUrl` without trailing "/" followed by "/embeddings"; hosted paths are not special here.
std::string embeddings_url(std::string_view base_url);

Result<std::string> llm_openai_chat(LlmOpenaiChatArgs args);
Result<std::string> llm_openai_embeddings(LlmOpenaiEmbeddingsArgs args);
void llm_openai_chat_stream_abort(std::optional<std::string> request_id);

}  // namespace papyrel::llm

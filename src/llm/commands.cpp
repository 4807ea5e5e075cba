/*
 * Binds each language-model command name to its function, together with the argument names the
 * caller must use and whether it runs asynchronously.
 */
#include "llm/commands.h"

#include "kernel/command_registry.h"
#include "llm/llm_call_logs.h"
#include "llm/llm_call_stats.h"
#include "llm/llm_embeddings.h"
#include "llm/llm_stream.h"

namespace papyrel::llm {

void register_llm_commands(kernel::CommandRegistry& r) {
  r.async("llm_openai_chat", &llm_openai_chat, kernel::arg<LlmOpenaiChatArgs>("args")).waits_on_network();
  r.async("llm_openai_embeddings", &llm_openai_embeddings, kernel::arg<LlmOpenaiEmbeddingsArgs>("args"))
      .waits_on_network();
  r.async("llm_openai_chat_stream", &llm_openai_chat_stream, kernel::arg<std::string>("baseUrl"),
          kernel::arg<nlohmann::json>("body"), kernel::channel("onChunk"), kernel::opt<std::string>("requestId"),
          kernel::opt<std::string>("clientLocale"), kernel::opt<std::string>("papyrelFeature"))
      .waits_on_network();
  r.sync("llm_openai_chat_stream_abort", &llm_openai_chat_stream_abort, kernel::opt<std::string>("requestId"));
  // Arguments are listed in the parameter order of the function: callSite, then metaJson. The
  // second is optional because record_llm_call_meta takes a std::optional and still counts the
  // call without it.
  r.sync("record_llm_call_meta", &record_llm_call_meta, kernel::arg<std::string>("callSite"),
         kernel::opt<std::string>("metaJson"));
  r.sync("write_llm_call_log", &write_llm_call_log, kernel::arg<std::string>("callSite"),
         kernel::arg<std::string>("payload"));
}

}  // namespace papyrel::llm

#include "llm/commands.h"

#include "kernel/command_registry.h"
#include "llm/llm_call_logs.h"
#include "llm/llm_call_stats.h"
#include "llm/llm_embeddings.h"
#include "llm/llm_stream.h"

namespace papyrel::commands::llm {

void register_llm_commands(app::CommandRegistry& r) {
  r.async("llm_openai_chat", &llm_openai_chat, app::arg<LlmOpenaiChatArgs>("args")).waits_on_network();
  r.async("llm_openai_embeddings", &llm_openai_embeddings, app::arg<LlmOpenaiEmbeddingsArgs>("args"))
      .waits_on_network();
  r.async("llm_openai_chat_stream", &llm_openai_chat_stream, app::arg<std::string>("baseUrl"),
          app::arg<nlohmann::json>("body"), app::channel("onChunk"), app::opt<std::string>("requestId"),
          app::opt<std::string>("clientLocale"), app::opt<std::string>("papyrelFeature"))
      .waits_on_network();
  r.sync("llm_openai_chat_stream_abort", &llm_openai_chat_stream_abort, app::opt<std::string>("requestId"));
  r.sync("record_llm_call_meta", &commands::record_llm_call_meta, app::arg<std::string>("callSite"),
         app::opt<std::string>("metaJson"));
  r.sync("write_llm_call_log", &commands::write_llm_call_log, app::arg<std::string>("callSite"),
         app::arg<std::string>("payload"));
}

}  // namespace papyrel::commands::llm

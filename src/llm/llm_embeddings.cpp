/*
 * Fetches whole replies for chat and embeddings calls. The chat call passes its arguments to
 * llm_http_post, while the embeddings call goes through client, send, read, check and count
 * itself. It registers no request and passes no abort flag, so the abort command here does not
 * reach it.
 */
#include "llm/llm_embeddings.h"

#include "llm/llm_call_stats.h"
#include "llm/abort_registry.h"
#include "llm/llm_stream.h"
#include "utils/text.h"

namespace papyrel::llm {

std::string embeddings_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/embeddings";
}

Result<std::string> llm_openai_chat(LlmOpenaiChatArgs args) {
  return llm_http_post(args.base_url, args.body, args.request_id, args.client_locale, args.papyrel_feature);
}

Result<std::string> llm_openai_embeddings(LlmOpenaiEmbeddingsArgs args) {
  PAPYREL_TRY(http::ClientPtr client, build_llm_stream_client());
  const std::string url = embeddings_url(args.base_url);
  PAPYREL_TRY(std::string body_text, serialize_request_body(args.body));
  PAPYREL_TRY(auto transfer, send_llm_request(*client, url, args.base_url, body_text, false, args.client_locale,
                                              std::nullopt, {kEmbeddingsReplyLimit, http::kErrorBodyLimit}));
  const auto status = static_cast<std::uint16_t>(transfer->status());
  const http::Headers headers = transfer->headers();
  auto read = transfer->read_to_end();
  if (!read) return Err(format_error_chain(read_failure_chain(read.error())));
  // A cut-off body is refused only for a success status; an error body merely feeds the message
  // below.
  if (status >= 200 && status <= 299)
    if (auto whole = http::check_close_delimited_json(*transfer, *read); !whole)
      return Err(format_error_chain({"error reading response body", {whole.error()}}));
  const std::string text = utils::to_valid_utf8(*read);
  // Counted before the status is judged, so an HTTP error reply is recorded too, while a send or
  // read failure has already returned.
  record_llm_call_usage(headers, status, body_model(args.body), std::nullopt, text, body_text.size());
  if (status >= 200 && status <= 299) return text;
  return Err(map_llm_http_error(status, text));
}

void llm_openai_chat_stream_abort(std::optional<std::string> request_id) { abort_llm_requests(request_id); }

}  // namespace papyrel::llm

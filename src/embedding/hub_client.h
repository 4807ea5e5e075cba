// A small model-hub client: fetches one file of a model repository into the local hub cache
// (<cache>/models--{owner}--{name}/snapshots/{revision}/{file}) and returns its path. Endpoint:
// HF_ENDPOINT, else https://huggingface.co. Cache: HF_HUB_CACHE, else HF_HOME/hub, else the
// user's cache folder (`hf_cache_dir`). Calls block; callers bound them with their own limits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/http_client.h"
#include "utils/result.h"

namespace papyrel::embedding {

struct HubClient {
  std::string endpoint;
  std::filesystem::path cache_dir;
  utils::http::ClientPtr http;
};

// Fails when the HTTP layer cannot be initialised.
Result<HubClient> create_hub_client();

// A downloaded file larger than this is refused while it arrives (tokenizer files weigh a few MB).
inline constexpr utils::http::BodyLimit kHubFileLimit{std::uint64_t{256} << 20, "a model hub file"};

// The local path of `file` of `repo` at revision "main": the cached copy when the cache already
// holds it, else downloaded (following redirects) within kHubFileLimit and written into the cache
// atomically.
Result<std::filesystem::path> hub_get_file(const HubClient& client, std::string_view repo, std::string_view file);

}  // namespace papyrel::embedding

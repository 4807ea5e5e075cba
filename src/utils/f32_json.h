// f32 values in JSON records: written as the shortest decimal text that reads back to the same
// f32 (0.1f prints as 0.1, not 0.10000000149011612), non-finite values as null.
#pragma once

#include <nlohmann/json.hpp>

namespace papyrel::utils {

nlohmann::ordered_json f32_json(float value);

}  // namespace papyrel::utils

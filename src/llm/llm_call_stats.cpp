/*
 * Keeps running totals of language-model calls in one JSON file, along with a bounded list of
 * recent calls. record_llm_call_usage adds the counts of one call and a recent entry that has no
 * call site yet; record_llm_call_meta later gives the newest such entry its call site and
 * metadata. Both take the update lock before loading and hold it through the save, since the file
 * is the only shared state and is rewritten whole. Parsing is strict about types and required
 * fields, while loading answers fresh statistics whenever the file cannot be read or parsed.
 */
#include "llm/llm_call_stats.h"

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "utils/app_data_dir.h"
#include "utils/atomic_file.h"
#include "utils/files.h"
#include "utils/json_strict.h"
#include "utils/path_lock.h"
#include "utils/text.h"
#include "utils/secret_mask.h"

namespace papyrel::llm {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxErrorChars = 120;

// Every read-modify-write of the statistics holds the file's update lock: the host's threads and
// another window counting its own calls into the same file never lose each other's counts.
Result<utils::PathLock> lock_llm_stats() {
  PAPYREL_TRY(fs::path path, llm_call_stats_path());
  return utils::lock_path_for_update(path);
}

// ---- reading by the rules ------------------------------------------------------------------

Status member(const json& obj, const char* key, const json*& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Errf("missing field `{}`", key);
  // Points into obj instead of copying, so the pointer is usable only while the parsed document
  // lives unchanged.
  out = &*it;
  return Ok();
}

Status read_u64(const json& obj, const char* key, std::uint64_t& out, std::uint64_t max) {
  const json* v = nullptr;
  PAPYREL_CHECK(member(obj, key, v));
  // The library parses a non-negative integer as unsigned, so -1, 1.5 and "1" are all refused. The
  // type test must come first, because get would throw on a text.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) return Errf("invalid value for `{}`", key);
  out = v->get<std::uint64_t>();
  return Ok();
}

Status read_u64(const json& obj, const char* key, std::uint64_t& out) {
  return read_u64(obj, key, out, std::numeric_limits<std::uint64_t>::max());
}

Status read_string(const json& obj, const char* key, std::string& out) {
  const json* v = nullptr;
  PAPYREL_CHECK(member(obj, key, v));
  if (!v->is_string()) return Errf("invalid type for `{}`", key);
  out = v->get<std::string>();
  return Ok();
}

// A missing member and null both leave out untouched, which for a new record means empty. Any
// other type than text is an error.
Status read_optional_string(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Errf("invalid type for `{}`", key);
  out = it->get<std::string>();
  return Ok();
}

Status read_object(const json& obj, const char* key, const json*& out) {
  PAPYREL_CHECK(member(obj, key, out));
  if (!out->is_object()) return Errf("invalid type for `{}`", key);
  return Ok();
}

Status read_bucket(const json& j, BucketStats& b) {
  if (!j.is_object()) return Err("invalid bucket");
  PAPYREL_CHECK(read_u64(j, "calls", b.calls));
  PAPYREL_CHECK(read_u64(j, "errors", b.errors));
  PAPYREL_CHECK(read_u64(j, "tokens", b.tokens));
  return Ok();
}

Status read_buckets(const json& obj, const char* key, std::map<std::string, BucketStats>& out) {
  const json* buckets = nullptr;
  PAPYREL_CHECK(read_object(obj, key, buckets));
  // Indexing creates the bucket before its fields are read. A failure can leave it half filled,
  // which does no harm because parse_llm_call_stats then returns no statistics at all.
  for (auto it = buckets->begin(); it != buckets->end(); ++it) PAPYREL_CHECK(read_bucket(it.value(), out[it.key()]));
  return Ok();
}

Status read_recent(const json& j, RecentCall& r) {
  if (!j.is_object()) return Err("invalid recent call");
  PAPYREL_CHECK(read_string(j, "ts", r.ts));
  PAPYREL_CHECK(read_optional_string(j, "callSite", r.call_site));
  PAPYREL_CHECK(read_optional_string(j, "feature", r.feature));
  PAPYREL_CHECK(read_string(j, "model", r.model));
  std::uint64_t status = 0;
  // The range is checked on the wide value before the cast below: 70000 is refused, where
  // narrowing it to 16 bits would give 4464.
  PAPYREL_CHECK(read_u64(j, "status", status, std::numeric_limits<std::uint16_t>::max()));
  r.status = static_cast<std::uint16_t>(status);
  PAPYREL_CHECK(read_u64(j, "tokens", r.tokens));
  // Metadata may be any JSON value and is kept as it is; null counts as absent.
  if (auto it = j.find("meta"); it != j.end() && !it->is_null()) r.meta = *it;
  return Ok();
}

// ---- writing -------------------------------------------------------------------------------

ordered_json bucket_json(const BucketStats& b) {
  ordered_json j = ordered_json::object();
  j["calls"] = b.calls;
  j["errors"] = b.errors;
  j["tokens"] = b.tokens;
  return j;
}

ordered_json buckets_json(const std::map<std::string, BucketStats>& buckets) {
  ordered_json j = ordered_json::object();
  for (const auto& [name, b] : buckets) j[name] = bucket_json(b);
  return j;
}

ordered_json recent_json(const RecentCall& r) {
  ordered_json j = ordered_json::object();
  j["ts"] = r.ts;
  if (r.call_site) j["callSite"] = *r.call_site;
  if (r.feature) j["feature"] = *r.feature;
  j["model"] = r.model;
  j["status"] = r.status;
  j["tokens"] = r.tokens;
  // Through the sorted-key JSON type, so an object's members are written in ascending key order.
  if (r.meta) j["meta"] = ordered_json::parse(r.meta->dump());
  return j;
}

// ---- the pieces of one usage record --------------------------------------------------------

// Counts stop at the largest value instead of wrapping round to a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the room left, because a + b would already have wrapped by the time it could
  // be tested. With a two below the maximum and b = 3, the room is 2 and the answer is the
  // maximum.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
void add_to(std::uint64_t& count, std::uint64_t amount) { count = saturating_add(count, amount); }

// A count that is missing, negative, fractional or a text is taken as 0, so an odd usage object
// never stops the recording.
std::uint64_t usage_count(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

// Drops the parse error: for both callers a text that is not JSON simply has nothing to offer.
std::optional<json> parse_body(std::string_view body) {
  auto parsed = utils::parse_json_bounded(body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The answer's error message: `error` when it is a text, else `error.message`.
std::optional<std::string> body_error_message(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto error = body.find("error");
  if (error == body.end()) return std::nullopt;
  if (error->is_string()) return error->get<std::string>();
  if (error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

// Reads an optional plus sign and decimal digits; whatever else the header holds gives 0, the same
// answer as no header. "+12" gives 12, while "++12", "1.5" and "12 3" give 0.
std::uint64_t request_tokens_from_header(const utils::http::Headers& headers) {
  auto value = headers.first("x-papyrel-request-tokens");
  if (!value) return 0;
  std::string_view v = *value;
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return 0;
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying that n * 10 + digit still fits. For n = 1844674407370955161 a digit
    // of 5 gives exactly the 64-bit maximum and passes, while 6 gives 0 for the whole header.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Floor rounds towards the past even before 1970, so the nanoseconds left over are never
  // negative.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction has 3, 6 or 9 digits, the fewest that lose nothing: 250000000 ns gives ".250",
  // 250400000 ns gives ".250400", and a whole second gives no fraction.
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  return out + "+00:00";
}

Result<fs::path> llm_call_stats_path() {
  PAPYREL_TRY(fs::path dir, utils::get_app_data_dir());
  return dir / "llm_call_stats.json";
}

LlmCallStats new_llm_call_stats() {
  LlmCallStats stats;
  stats.session_started_at = rfc3339_utc_now();
  // Copied rather than read from the clock again, so equal times mark statistics that have not
  // counted a call yet.
  stats.last_updated_at = stats.session_started_at;
  return stats;
}

Result<LlmCallStats> parse_llm_call_stats(std::string_view text) {
  if (!utils::is_valid_utf8(text)) return Err("stream did not contain valid UTF-8");
  utils::StrictJsonOptions options;
  // Members of the records may not repeat; names inside byFeature and byCallSite (the keys two
  // levels down that are not TokenTotals members) and anything inside `meta` may.
  options.reject_duplicate = [](int depth, std::string_view key) {
    // Depth 3 includes the fields of a bucket, such as "calls" under one feature's name.
    if (depth == 1 || depth == 3) return true;
    if (depth == 2) return key == "prompt" || key == "completion" || key == "total" || key == "papyrelRequest";
    return false;
  };
  PAPYREL_TRY(json j, utils::parse_json_strict(text, options));
  if (!j.is_object()) return Err("invalid type: expected struct LlmCallStats");
  LlmCallStats s;
  std::uint64_t version = 0;
  // Only type and range are checked; no particular version is demanded, and the number read is the
  // one written back on the next save.
  PAPYREL_CHECK(read_u64(j, "schemaVersion", version, std::numeric_limits<std::uint32_t>::max()));
  s.schema_version = static_cast<std::uint32_t>(version);
  PAPYREL_CHECK(read_string(j, "sessionStartedAt", s.session_started_at));
  PAPYREL_CHECK(read_string(j, "lastUpdatedAt", s.last_updated_at));
  PAPYREL_CHECK(read_u64(j, "totalCalls", s.total_calls));
  PAPYREL_CHECK(read_u64(j, "successCalls", s.success_calls));
  PAPYREL_CHECK(read_u64(j, "errorCalls", s.error_calls));
  const json* tokens = nullptr;
  PAPYREL_CHECK(read_object(j, "tokens", tokens));
  PAPYREL_CHECK(read_u64(*tokens, "prompt", s.tokens.prompt));
  PAPYREL_CHECK(read_u64(*tokens, "completion", s.tokens.completion));
  PAPYREL_CHECK(read_u64(*tokens, "total", s.tokens.total));
  PAPYREL_CHECK(read_u64(*tokens, "papyrelRequest", s.tokens.papyrel_request));
  PAPYREL_CHECK(read_buckets(j, "byFeature", s.by_feature));
  PAPYREL_CHECK(read_buckets(j, "byCallSite", s.by_call_site));
  const json* recent = nullptr;
  PAPYREL_CHECK(member(j, "recent", recent));
  if (!recent->is_array()) return Err("invalid type for `recent`");
  // The list is taken at its full length; record_llm_call_usage cuts it to the limit when it next
  // adds an entry.
  for (const auto& entry : *recent) {
    RecentCall r;
    PAPYREL_CHECK(read_recent(entry, r));
    s.recent.push_back(std::move(r));
  }
  return s;
}

// Never fails, so callers need no error path. A caller that means to save the result must already
// hold the lock from lock_llm_stats, or counts written between its load and its save are lost.
LlmCallStats load_llm_call_stats() {
  auto path = llm_call_stats_path();
  if (!path) return new_llm_call_stats();
  auto text = utils::read_file(*path);
  if (!text) return new_llm_call_stats();
  auto parsed = parse_llm_call_stats(*text);
  if (!parsed) return new_llm_call_stats();
  return std::move(*parsed);
}

// The member names must match those in parse_llm_call_stats, which requires each of these
// top-level members. Requiring a new one there makes files written earlier fail to parse, and
// load_llm_call_stats then starts from zero.
std::string llm_call_stats_to_json(const LlmCallStats& s) {
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = s.schema_version;
  j["sessionStartedAt"] = s.session_started_at;
  j["lastUpdatedAt"] = s.last_updated_at;
  j["totalCalls"] = s.total_calls;
  j["successCalls"] = s.success_calls;
  j["errorCalls"] = s.error_calls;
  ordered_json tokens = ordered_json::object();
  tokens["prompt"] = s.tokens.prompt;
  tokens["completion"] = s.tokens.completion;
  tokens["total"] = s.tokens.total;
  tokens["papyrelRequest"] = s.tokens.papyrel_request;
  j["tokens"] = std::move(tokens);
  j["byFeature"] = buckets_json(s.by_feature);
  j["byCallSite"] = buckets_json(s.by_call_site);
  ordered_json recent = ordered_json::array();
  for (const auto& r : s.recent) recent.push_back(recent_json(r));
  j["recent"] = std::move(recent);
  return utils::to_pretty_json(j);
}

// Takes no lock itself; both recording functions call it while holding theirs.
Status save_llm_call_stats(const LlmCallStats& stats) {
  PAPYREL_TRY(fs::path path, llm_call_stats_path());
  std::string text;
  // The dump in recent_json throws on text that is not valid UTF-8. Caught here, that becomes an
  // ordinary error and the file on disk is not touched.
  try {
    text = llm_call_stats_to_json(stats);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  return utils::write_file_atomic(path, text);
}

// Has no way to report failure: a lock that cannot be had or a save that fails just leaves this
// call uncounted.
void record_llm_call_usage(const utils::http::Headers& headers, std::uint16_t status, std::string_view model,
                           const std::optional<std::string>& feature, std::string_view body,
                           std::uint64_t request_body_bytes) {
  try {
    // Everything that needs no lock first: token counts and the entry's metadata.
    const auto parsed = parse_body(body);
    std::uint64_t prompt = 0, completion = 0, total = 0;
    if (parsed && parsed->is_object()) {
      if (auto usage = parsed->find("usage"); usage != parsed->end() && usage->is_object()) {
        prompt = usage_count(*usage, "prompt_tokens");
        completion = usage_count(*usage, "completion_tokens");
        total = usage_count(*usage, "total_tokens");
        // Sums the parts only when the answer gave no usable total: 12 prompt and 30 completion
        // tokens then make 42. A total reported as 0 stays 0.
        if (total == 0 && !(usage->contains("total_tokens") && (*usage)["total_tokens"].is_number_unsigned()))
          total = saturating_add(prompt, completion);
      }
    }
    const std::uint64_t request_tokens = request_tokens_from_header(headers);
    // A total of 0 falls back to the count from the request header, so a call whose answer carries
    // no usage still adds tokens.
    const std::uint64_t call_total = total != 0 ? total : request_tokens;

    json meta = json::object();
    if (request_body_bytes != 0) meta["bodyBytes"] = request_body_bytes;
    if (status >= 400 && parsed) {
      if (auto message = body_error_message(*parsed)) {
        // Masking comes before cutting, since a credential cut in half might no longer be
        // recognised as one.
        std::string cut = utils::mask_then_truncate(*message, kMaxErrorChars);
        if (!cut.empty()) meta["error"] = cut;
      }
    }

    auto lock = lock_llm_stats();
    if (!lock) return;
    LlmCallStats stats = load_llm_call_stats();
    const bool success = status >= 200 && status <= 299;
    add_to(stats.total_calls, 1);
    // Each call goes to exactly one of the two counters, so together they grow in step with
    // total_calls. Statuses outside 200 to 299, such as 304, go to the errors.
    add_to(success ? stats.success_calls : stats.error_calls, 1);
    stats.last_updated_at = rfc3339_utc_now();
    add_to(stats.tokens.prompt, prompt);
    add_to(stats.tokens.completion, completion);
    add_to(stats.tokens.total, call_total);
    add_to(stats.tokens.papyrel_request, request_tokens);
    if (feature) {
      // Only the bucket's name is trimmed, so " chat " and "chat" are counted together; the recent
      // entry below keeps the text as given. A blank feature gets no bucket.
      std::string name = utils::trim(*feature);
      if (!name.empty()) {
        BucketStats& bucket = stats.by_feature[name];
        add_to(bucket.calls, 1);
        if (status >= 400) add_to(bucket.errors, 1);
        add_to(bucket.tokens, call_total);
      }
    }
    // call_site is left empty on purpose of the pairing: record_llm_call_meta finds the entries
    // still waiting for a name by that.
    RecentCall entry;
    entry.ts = rfc3339_utc_now();
    entry.feature = feature;
    entry.model = std::string(model);
    entry.status = status;
    entry.tokens = call_total;
    if (!meta.empty()) entry.meta = std::move(meta);
    stats.recent.push_back(std::move(entry));
    // New entries go to the back, so the oldest are at the front and are dropped first. Usually
    // that is one entry, but a longer list from the file is cut down in one go.
    if (stats.recent.size() > kMaxRecentLlmCalls)
      stats.recent.erase(stats.recent.begin(),
                         stats.recent.begin() + static_cast<std::ptrdiff_t>(stats.recent.size() - kMaxRecentLlmCalls));
    (void)save_llm_call_stats(stats);
  } catch (const std::exception&) {
    // Counting never changes the outcome of the call it counts.
  }
}

Status record_llm_call_meta(std::string call_site, std::optional<std::string> meta_json) {
  const std::string site = utils::trim(call_site);
  if (site.empty()) return Err("call_site must not be empty");
  std::optional<json> meta;
  if (meta_json && !utils::is_blank(*meta_json)) {
    // Metadata that does not parse is ignored, not refused; the call site is still recorded and
    // counted.
    if (auto parsed = parse_body(*meta_json)) meta = std::move(*parsed);
  }

  PAPYREL_TRY(auto lock, lock_llm_stats());
  LlmCallStats stats = load_llm_call_stats();
  std::uint64_t noted_tokens = 0;
  RecentCall* target = nullptr;
  // Searches from the newest entry back. If the last two entries have no call site, this call
  // names the last one and the next call names the one before it.
  for (auto it = stats.recent.rbegin(); it != stats.recent.rend(); ++it) {
    if (!it->call_site) {
      target = &*it;
      break;
    }
  }
  // When every entry is already named, the newest one takes the new call site in place of its own.
  if (target == nullptr && !stats.recent.empty()) target = &stats.recent.back();
  if (target != nullptr) {
    target->call_site = site;
    // Replaces the entry's metadata whole, including a bodyBytes or error noted by
    // record_llm_call_usage. Without new metadata the earlier one stays.
    if (meta) target->meta = std::move(meta);
    // Copied so that the call site's bucket below is credited with the tokens already counted for
    // that call.
    noted_tokens = target->tokens;
  } else {
    // Reached only when the list is empty. The entry has no model or status to report, and the
    // bucket gains a call with 0 tokens.
    RecentCall entry;
    entry.ts = rfc3339_utc_now();
    entry.call_site = site;
    entry.meta = std::move(meta);
    stats.recent.push_back(std::move(entry));
  }
  BucketStats& bucket = stats.by_call_site[site];
  add_to(bucket.calls, 1);
  add_to(bucket.tokens, noted_tokens);
  // Unlike the usage recording, a failed save is returned to the caller.
  return save_llm_call_stats(stats);
}

}  // namespace papyrel::llm

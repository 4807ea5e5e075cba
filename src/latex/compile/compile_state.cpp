/*
 * Defines the state that compiles share and the building and JSON form of their answer. Each
 * factory starts from a default CompileResult and sets the status together with the one field that
 * belongs to it; to_json then picks the fields to write from that status.
 */
#include "latex/compile/compile_state.h"

namespace papyrel::latex {

std::atomic<std::uint64_t> COMPILE_TICKET{0};
std::mutex COMPILE_LOCK;

namespace {
// In milliseconds; atomic, so a test can change it while another thread reads it without a lock.
std::atomic<std::int64_t> g_time_limit_ms{120'000};
}  // namespace

CompileResult CompileResult::inline_pdf(std::string base64) {
  CompileResult r;
  r.status = Status::Ok;
  r.pdf_base64 = std::move(base64);
  return r;
}

CompileResult CompileResult::cached_pdf(std::string path) {
  CompileResult r;
  r.status = Status::Ok;
  r.pdf_path = std::move(path);
  return r;
}

CompileResult CompileResult::error(std::string message) {
  CompileResult r;
  r.status = Status::Err;
  r.message = std::move(message);
  return r;
}

// The default member values already mean Cancelled, with no PDF and no message.
CompileResult CompileResult::cancelled() { return CompileResult{}; }

// ordered_json keeps insertion order, so "status" has to be assigned before the other fields.
void to_json(nlohmann::ordered_json& j, const CompileResult& result) {
  j = nlohmann::ordered_json::object();
  switch (result.status) {
    case CompileResult::Status::Ok:
      j["status"] = "Ok";
      if (result.pdf_base64) j["pdf_base64"] = *result.pdf_base64;
      if (result.pdf_path) j["pdf_path"] = *result.pdf_path;
      if (!result.message.empty()) j["message"] = result.message;
      break;
    case CompileResult::Status::Err:
      j["status"] = "Err";
      j["message"] = result.message;
      break;
    case CompileResult::Status::Cancelled:
      j["status"] = "Cancelled";
      break;
  }
}

std::chrono::milliseconds compile_time_limit() { return std::chrono::milliseconds(g_time_limit_ms.load()); }

void set_compile_time_limit_for_tests(std::chrono::milliseconds limit) { g_time_limit_ms.store(limit.count()); }

}  // namespace papyrel::latex

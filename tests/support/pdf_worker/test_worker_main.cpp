// The PDF worker program of the tests: the program's own jobs and, for the tests of the worker
// machinery, jobs that sleep, spin, crash, throw, exhaust their memory or call the host.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "figures/figure_jobs.h"
#include "metadata/metadata_jobs.h"
#include "pdf/worker/worker_runtime.h"

namespace {

using papyrel::ErrorCode;
using papyrel::Result;
using papyrel::pdf::worker::JobHost;
using papyrel::pdf::worker::register_worker_job;
namespace wire = papyrel::pdf::wire;

void register_test_jobs() {
  register_worker_job("test.echo", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    return wire::encode(args.take<std::string>());
  });
  register_worker_job("test.fail", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    const auto message = args.take<std::string>();
    const auto code = args.take<ErrorCode>();
    return papyrel::Err(code, message);
  });
  register_worker_job("test.throw", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    throw std::runtime_error(args.take<std::string>());
  });
  register_worker_job("test.throw_int", [](wire::Reader&, JobHost&) -> Result<std::string> { throw 17; });
  // Who runs the job: process id, process name, address-space and processor-time limits, and the
  // value of an environment variable as the worker sees it.
  register_worker_job("test.identity", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    const auto variable = args.take<std::string>();
    char name[17] = {};
    ::prctl(PR_GET_NAME, name);
    rlimit as{}, cpu{};
    ::getrlimit(RLIMIT_AS, &as);
    ::getrlimit(RLIMIT_CPU, &cpu);
    const char* value = std::getenv(variable.c_str());
    return wire::encode(static_cast<std::int64_t>(::getpid()), std::string(name), static_cast<std::uint64_t>(as.rlim_cur),
                        static_cast<std::uint64_t>(cpu.rlim_cur),
                        value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  });
  // Tells the host its process id, then sleeps or keeps a core busy for the given milliseconds.
  register_worker_job("test.sleep", [](wire::Reader& args, JobHost& host) -> Result<std::string> {
    const auto ms = args.take<std::uint64_t>();
    host.emit("pid", wire::encode(static_cast<std::int64_t>(::getpid())));
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return wire::encode(std::string("slept"));
  });
  register_worker_job("test.spin", [](wire::Reader& args, JobHost& host) -> Result<std::string> {
    const auto ms = args.take<std::uint64_t>();
    host.emit("pid", wire::encode(static_cast<std::int64_t>(::getpid())));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    volatile std::uint64_t x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1;
    return wire::encode(std::string("spun"));
  });
  register_worker_job("test.crash", [](wire::Reader&, JobHost& host) -> Result<std::string> {
    host.emit("pid", wire::encode(static_cast<std::int64_t>(::getpid())));
    ::raise(SIGSEGV);
    return wire::encode(std::string("not reached"));
  });
  // Tells the host its process id, then takes memory in touched blocks of the given size (16 MiB
  // by default) until an allocation is refused.
  register_worker_job("test.exhaust", [](wire::Reader& args, JobHost& host) -> Result<std::string> {
    std::uint64_t block = std::uint64_t{16} << 20;
    if (!args.done()) block = args.take<std::uint64_t>();
    host.emit("pid", wire::encode(static_cast<std::int64_t>(::getpid())));
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(std::size_t{1} << 20);
    for (;;) {
      blocks.emplace_back(new char[block]);
      std::memset(blocks.back().get(), 1, block);
    }
  });
  // Takes memory in touched blocks of the given size until an allocation is refused, gives it all
  // back and answers the process's peak resident size in bytes and the bytes it had taken.
  register_worker_job("test.exhaust_and_report", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    const auto block = args.take<std::uint64_t>();
    std::vector<void*> blocks;
    blocks.reserve(std::size_t{1} << 20);
    std::uint64_t taken = 0;
    for (;;) {
      void* p = std::malloc(block);
      if (p == nullptr) break;
      std::memset(p, 1, block);
      blocks.push_back(p);
      taken += block;
    }
    for (void* p : blocks) std::free(p);
    std::uint64_t peak_kib = 0;
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak_kib = std::strtoull(line + 6, nullptr, 10);
      std::fclose(f);
    }
    return wire::encode(peak_kib << 10, taken);
  });
  // Sleeps the given milliseconds and answers when it began and ended on the system's monotonic
  // clock (the same in every process), in nanoseconds.
  register_worker_job("test.interval", [](wire::Reader& args, JobHost&) -> Result<std::string> {
    const auto ms = args.take<std::uint64_t>();
    auto now = [] {
      timespec t{};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    const std::int64_t began = now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return wire::encode(began, now());
  });
  // A library that aborts when an allocation is refused.
  register_worker_job("test.refused_then_abort", [](wire::Reader&, JobHost&) -> Result<std::string> {
    void* p = std::malloc(std::size_t{1} << 40);
    if (p == nullptr) std::abort();
    std::free(p);
    return wire::encode(std::string("allocated"));
  });
  register_worker_job("test.call", [](wire::Reader& args, JobHost& host) -> Result<std::string> {
    const auto name = args.take<std::string>();
    const auto payload = args.take<std::string>();
    auto answer = host.call(name, payload);
    if (!answer) return papyrel::Err(answer.error().code, "the host said: " + answer.error().message());
    return wire::encode("the host answered: " + *answer);
  });
}

}  // namespace

int main() {
  papyrel::pdf::worker::register_pdf_jobs();
  papyrel::figures::register_figure_jobs();
  papyrel::metadata::register_metadata_jobs();
  register_test_jobs();
  return papyrel::pdf::worker::run_worker_loop();
}

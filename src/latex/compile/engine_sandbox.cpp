#include "latex/compile/engine_sandbox.h"

#include <cstdlib>
#include <mutex>

#include "utils/atomic_file.h"

namespace papyrel::latex {

namespace fs = std::filesystem;

namespace {

// Inside the work folder; hidden, so that the engine (paranoid) cannot write there.
constexpr const char* kCnfFolder = ".texmf-cnf";

// TeX's paranoid file-name rules, and no shell escape.
constexpr const char* kTexmfCnf =
    "% Written by the preview compile for this run; read before the installation's own texmf.cnf.\n"
    "openin_any = p\n"
    "openout_any = p\n"
    "shell_escape = f\n";

// What every engine may read besides its own tree: the system's programs and libraries (latexmk
// is a Perl program and starts xelatex and xdvipdfmx), the TeX trees and their configuration, the
// fonts and fontconfig's configuration and cache, the dynamic loader's cache, the time zone and
// paper size, and the random devices.
constexpr const char* kSystemReadable[] = {
    "/usr",           "/lib",           "/lib32",         "/lib64",          "/libx32",
    "/bin",           "/sbin",          "/etc/texmf",     "/etc/fonts",      "/etc/ld.so.cache",
    "/etc/ld.so.conf", "/etc/ld.so.conf.d", "/etc/localtime", "/etc/papersize", "/etc/perl",
    "/var/lib/texmf", "/var/cache/fontconfig", "/dev/urandom", "/dev/random", "/dev/zero"};

// The host variables the engine keeps: where its programs are, and the locale.
constexpr const char* kKeptVariables[] = {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "TZ", "TECTONIC_CACHE_DIR"};

std::mutex g_test_folders_mutex;
std::vector<fs::path> g_test_readable;
std::vector<fs::path> g_test_writable;

// The TeX tree an engine binary belongs to: the folder above its "bin" folder, and above that when
// the binary sits in TeX Live's "bin/<platform>/". Never the file-system root.
void add_engine_tree(const fs::path& program, std::vector<fs::path>& out) {
  const fs::path bin = program.parent_path();
  const fs::path tree = bin.parent_path();
  if (tree.empty() || tree == tree.root_path()) return;
  out.push_back(tree);
  if (tree.filename() == "bin") {
    const fs::path above = tree.parent_path();
    if (!above.empty() && above != above.root_path()) out.push_back(above);
  }
}

}  // namespace

std::map<std::string, std::string> engine_path_variables(const fs::path& work) {
  const std::string w = work.string();
  return {{"HOME", w},
          {"PWD", w},
          {"TMPDIR", w},
          {"TEXMFHOME", w + "/.texmf-home"},
          {"TEXMFVAR", w + "/.texmf-var"},
          {"TEXMFCONFIG", w + "/.texmf-config"},
          {"XDG_CACHE_HOME", w + "/.cache"},
          {"XDG_CONFIG_HOME", w + "/.config"},
          {"XDG_DATA_HOME", w + "/.local/share"}};
}

Result<EngineSandbox> prepare_engine_sandbox(const TexEngine& engine, const fs::path& work,
                                             const std::optional<fs::path>& cache_dir) {
  std::error_code ec;
  fs::create_directories(work / kCnfFolder, ec);
  if (ec) return Err(ec.message());
  PAPYREL_CHECK(utils::write_file_atomic(work / kCnfFolder / "texmf.cnf", kTexmfCnf));

  EngineSandbox box;
  for (const char* name : kKeptVariables)
    if (const char* value = std::getenv(name)) box.environment.emplace_back(name, std::string(value));
  for (auto& [name, value] : engine_path_variables(work)) box.environment.emplace_back(name, std::move(value));
  // A trailing ":" chains the installation's configuration after ours.
  box.environment.emplace_back("TEXMFCNF", (work / kCnfFolder).string() + ":");
  box.environment.emplace_back("openin_any", "p");
  box.environment.emplace_back("openout_any", "p");
  if (cache_dir) box.environment.emplace_back("TECTONIC_CACHE_DIR", cache_dir->string());

  for (const char* path : kSystemReadable) box.files.read_only.emplace_back(path);
  add_engine_tree(engine.path, box.files.read_only);
  const fs::path real = fs::canonical(engine.path, ec);
  if (!ec && real != engine.path) add_engine_tree(real, box.files.read_only);
  box.files.read_write = {work, "/dev/null"};
  if (cache_dir) box.files.read_write.push_back(*cache_dir);
  if (const char* inherited = std::getenv("TECTONIC_CACHE_DIR"); inherited && *inherited && !cache_dir)
    box.files.read_write.emplace_back(inherited);
  {
    std::lock_guard lock(g_test_folders_mutex);
    for (const auto& folder : g_test_readable) box.files.read_only.push_back(folder);
    for (const auto& folder : g_test_writable) box.files.read_write.push_back(folder);
  }
  return box;
}

void set_engine_folders_for_tests(std::vector<fs::path> readable, std::vector<fs::path> writable) {
  std::lock_guard lock(g_test_folders_mutex);
  g_test_readable = std::move(readable);
  g_test_writable = std::move(writable);
}

}  // namespace papyrel::latex

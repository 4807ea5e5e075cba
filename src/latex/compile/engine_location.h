// Which TeX engine a preview compile runs and which engine caches are offered to it. Each compile
// searches afresh (an engine installed while the program runs is found by the next compile).
//
// The engine: a Tectonic binary among the installation's resources is taken first (its Linux
// name "tectonic" under "bin/x86_64-unknown-linux-gnu/" or "bin/" of a resources folder); else TeX
// Live's latexmk, else its xelatex, found on PATH. The working folder is never searched and a
// relative PATH entry is skipped, so an executable planted in the folder the program was started
// from never runs. Engine caches ("tectonic-cache" folders holding "indexes" and a non-empty
// "files") only matter to a bundled Tectonic; TeX Live uses its own installed tree.
//
// Nothing here fails: a folder that cannot be read narrows the search. Runs on the compile's
// blocking thread; holds no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace papyrel::latex {

namespace fs = std::filesystem;

inline constexpr std::string_view kEnginePlatformFolder = "x86_64-unknown-linux-gnu";
inline constexpr std::string_view kTectonicFileName = "tectonic";

enum class TexEngineKind { Tectonic, Latexmk, Xelatex };

struct TexEngine {
  fs::path path;
  TexEngineKind kind = TexEngineKind::Latexmk;
};

// The engine to run: the resource probes, the fallback list, then latexmk and xelatex on PATH.
std::optional<TexEngine> find_tectonic_exe();

// The fallback places of a bundled engine, in search order and without duplicates.
std::vector<fs::path> tectonic_exe_candidates();
// Appends R/bin/<platform>/tectonic, R/bin/tectonic, R/resources/bin/<platform>/tectonic and
// R/resources/bin/tectonic.
void push_tectonic_exe_candidates(std::vector<fs::path>& list, const fs::path& root);
// Appends R/tectonic-cache and R/resources/tectonic-cache.
void tectonic_cache_candidates(std::vector<fs::path>& list, const fs::path& root);

bool is_valid_tectonic_cache(const fs::path& path);
// Non-folder entries below `folder` at any depth (links followed, each folder counted once); 0
// when the folder cannot be listed.
std::uint64_t count_files_recursive(const fs::path& folder);
// The valid caches, best first: a development build's writable "papyrel-tectonic-cache", then the
// others by number of files, most first.
std::vector<fs::path> collect_tectonic_caches();

}  // namespace papyrel::latex

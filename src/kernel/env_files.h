// Environment files: `.env` files beside the sources or the installed program provide service keys
// and switches. A variable that is already set is never overwritten, so the first file wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::kernel {

// Loads one .env file; returns false when it is not a regular file or cannot be read. A line that
// cannot be parsed ends the file (the assignments before it stay).
bool load_env_file(const std::filesystem::path& file);

// folder/.env, folder/src/.env, folder/<shell project>/.env — each only when it is a regular file.
void load_env_files(const std::filesystem::path& folder);

// Set to "1", no .env file is read at all. Only the test programs set it when they start the host,
// so that keys kept in a .env beside a checkout or a build never reach a test run (and never make
// one call a real service).
inline constexpr const char* kSkipEnvFilesVariable = "PAPYREL_SKIP_ENV_FILES";

// The whole start-up search: the nearest .env upward from `working_dir`, then the walk from the
// working folder and, when OPENALEX_API_KEY was never found, the walk from the executable's folder.
// Nothing when kSkipEnvFilesVariable is "1".
void load_startup_env(const std::optional<std::filesystem::path>& working_dir,
                      const std::optional<std::filesystem::path>& executable_dir);

// The two status lines ("[OpenAlex] startup: ...", "[PubMed] startup: ...").
std::string openalex_status_line();
std::string pubmed_status_line();

}  // namespace papyrel::kernel

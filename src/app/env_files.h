// Environment files: `.env` files beside the sources or the installed program provide service keys
// and switches. A variable that is already set is never overwritten, so the first file wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace papyrel::app {

// Loads one .env file; returns false when it is not a regular file or cannot be read. A line that
// cannot be parsed ends the file (the assignments before it stay).
bool load_env_file(const std::filesystem::path& file);

// folder/.env, folder/src/.env, folder/<shell project>/.env — each only when it is a regular file.
void load_env_files(const std::filesystem::path& folder);

// The whole start-up search: the nearest .env upward from `working_dir`, then the walk from the
// working folder and, when OPENALEX_API_KEY was never found, the walk from the executable's folder.
void load_startup_env(const std::optional<std::filesystem::path>& working_dir,
                      const std::optional<std::filesystem::path>& executable_dir);

// The two status lines ("[OpenAlex] startup: ...", "[PubMed] startup: ...").
std::string openalex_status_line();
std::string pubmed_status_line();

}  // namespace papyrel::app

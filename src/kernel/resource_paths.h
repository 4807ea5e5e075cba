// The process-wide resource folder and the lookups of files loaded at run time: the PDF engine
// library, the OCR models and the layout model. No lookup fails or caches: each call looks at the
// environment and the file system again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace papyrel::kernel {

namespace fs = std::filesystem;

// The fixed sub-folder name of the desktop-shell project (W/shell/resources, ...).
inline constexpr const char* kShellProjectFolder = "papyrel-shell";

// The PDF engine library file. On Linux the engine is built into the program (MuPDF), so the
// file is only looked for to report on it; its name keeps the shape of the Windows library name.
inline constexpr const char* kPdfiumLibraryName = "libpdfium.so";

void set_resource_dir(std::optional<fs::path> dir);
std::optional<fs::path> get_resource_dir();

void push_unique_path(std::vector<fs::path>& list, const fs::path& path);

std::optional<fs::path> find_pdfium_dir();
std::optional<fs::path> resolve_pdfium_library_path();
std::optional<fs::path> deep_search_pdfium_dll();
std::optional<fs::path> search_pdfium_dll_recursive(const fs::path& folder, int depth);
// One line for the application log.
std::string describe_pdfium_status();

inline constexpr const char* kOcrModelFiles[4] = {"ch_PP-OCRv4_rec_infer.onnx", "ppocr_keys_v1.txt",
                                                  "en_PP-OCRv4_rec_infer.onnx", "en_dict.txt"};
bool has_ocr_model_files(const fs::path& folder);
std::optional<fs::path> resolve_ocr_model_dir();
// The folder that holds doclayout_yolo.onnx (the caller appends the file name).
std::optional<fs::path> resolve_doclayout_model_path();

// The build-time source folder compiled into the program.
fs::path build_source_dir();
// The program the lookups are made for: this one, unless another was named (a PDF worker names its
// host, so that it finds the files its host would).
std::optional<fs::path> executable_dir();
std::optional<fs::path> executable_path();
void set_executable_path_override(std::optional<fs::path> path);

}  // namespace papyrel::kernel

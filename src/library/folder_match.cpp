/*
 * Decides whether a PDF found on disk already belongs to a stored document and whether it has
 * changed since it was stored. The caller first builds sets of path keys and file identities from
 * the indexed paths, then tests each PDF against them, so the common case is a hash lookup. The
 * database is read once into a map under the same kind of keys, which the change test then
 * searches.
 */
#include "library/folder_match.h"

#include "library/common.h"
#include "library/path_terms.h"
#include "store/library_paths.h"
#include "store/storage.h"

namespace papyrel::library {

// One path can give several keys, and all go into one set: a hit says that some document matches,
// not which one.
PathKeySet indexed_path_key_set(const std::vector<std::string>& indexed_paths) {
  PathKeySet keys;
  for (const auto& path : indexed_paths)
    for (auto& key : path_match_keys(path)) keys.insert(std::move(key));
  return keys;
}

bool path_in_key_set(std::string_view path, const PathKeySet& keys) { return keys.count(normalized_path_text(path)) > 0; }

// Returns none for a file that cannot be examined or has inode 0; otherwise all files without an
// inode would compare equal on one device.
std::optional<InodeIdentity> file_identity(const fs::path& path) {
  auto facts = examine_path(path);
  if (!facts || facts->inode == 0) return std::nullopt;
  return InodeIdentity{facts->device, facts->inode};
}

// Files that cannot be identified are left out, so the set may be smaller than the list, or empty.
InodeIdentitySet indexed_file_identities(const std::vector<std::string>& indexed_paths) {
  InodeIdentitySet identities;
  for (const auto& path : indexed_paths) {
    auto id = file_identity(fs::path(path));
    if (!id) {
      if (auto canonical = canonical_form(fs::path(path))) id = file_identity(*canonical);
    }
    if (id) identities.insert(*id);
  }
  return identities;
}

// Tests run from identity to path text, canonical text and finally file name; the first hit wins.
// A miss on identity is not a final no, because the indexed file may have been replaced under the
// same path and so have a new inode.
bool matches_indexed_pdf(std::string_view pdf, const fs::path& folder, const std::optional<fs::path>& canonical_folder,
                         const std::vector<std::string>& indexed_paths, const PathKeySet& keys,
                         const InodeIdentitySet& identities) {
  const fs::path pdf_path{std::string(pdf)};
  if (!identities.empty()) {
    auto id = file_identity(pdf_path);
    if (!id) {
      if (auto canonical = canonical_form(pdf_path)) id = file_identity(*canonical);
    }
    if (id && identities.count(*id)) return true;
  }
  if (path_in_key_set(pdf, keys)) return true;

  const auto canonical_pdf = canonical_form(pdf_path);
  if (canonical_pdf && keys.count(canonical_pdf->native())) return true;

  std::optional<fs::path> root = canonical_folder ? canonical_folder : canonical_form(folder);
  if (!root || !canonical_pdf) return false;
  // The name test below serves only PDFs directly in the library folder. For root /lib, /lib/a.pdf
  // goes on and /lib/sub/a.pdf stops here.
  if (!canonical_pdf->has_parent_path() || !same_path_components(canonical_pdf->parent_path(), *root)) return false;

  const fs::path pdf_name = pdf_path.filename();
  // Only the parent of an indexed path is resolved, so a document matches even if its own recorded
  // path no longer leads to a file. The cheap name comparison comes first to avoid resolving every
  // parent.
  for (const auto& indexed : indexed_paths) {
    const fs::path q{indexed};
    if (q.filename() != pdf_name || !q.has_parent_path()) continue;
    auto parent = canonical_form(q.parent_path());
    if (parent && same_path_components(*parent, *root)) return true;
  }
  return false;
}

Result<DocumentFileStats> load_document_file_stats(const fs::path& db_path) {
  auto db = store::open_db_for_reading(db_path);
  if (!db) return Errf("Open vector DB: {}", db.error());
  DocumentFileStats stats;
  {
    auto has_table = store_has_table(*db, "document_metadata");
    if (!has_table) return Errf("Read document file stats: {}", has_table.error());
    // A store without the table has no recorded documents: the result is empty, not an error.
    if (!*has_table) return stats;
  }
  auto root = read_library_root(*db);
  if (!root) return Errf("Read document file stats: {}", root.error());
  auto stmt = db->prepare("SELECT file_path, file_fingerprint, file_size, file_mtime_ms FROM document_metadata");
  if (!stmt) return Errf("Read document file stats: {}", stmt.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return Errf("Read document file stat row: {}", row.error());
    if (!*row) break;
    if (stmt->column_is_null(0))
      return Err("Read document file stat row: Invalid column type Null at index: 0, name: file_path");
    DocumentFileStat stat;
    stat.has_fingerprint = !stmt->column_is_null(1);
    if (!stmt->column_is_null(2) && stmt->column_int64(2) >= 0)
      stat.file_size = static_cast<std::uint64_t>(stmt->column_int64(2));
    if (!stmt->column_is_null(3) && stmt->column_int64(3) >= 0)
      stat.file_mtime_ms = static_cast<std::uint64_t>(stmt->column_int64(3));
    const std::string resolved = store::resolve_library_file_path(*root, stmt->column_text(0));
    // Each row is stored under all its match keys, so a lookup may use whichever spelling it has.
    for (auto& key : path_match_keys(resolved)) stats.insert_or_assign(std::move(key), stat);
  }
  return stats;
}

// Answers false whenever the comparison cannot be made: file not examined, no matching row, or a
// size or time missing on either side. With 1000 bytes at time 5000 recorded, a file of 1000 bytes
// at 5001 counts as changed.
bool indexed_pdf_changed(std::string_view pdf, const DocumentFileStats& stats) {
  auto facts = examine_path(fs::path(std::string(pdf)));
  if (!facts) return false;
  const DocumentFileStat* stat = nullptr;
  for (const auto& key : path_match_keys(pdf)) {
    if (auto it = stats.find(key); it != stats.end()) {
      stat = &it->second;
      break;
    }
  }
  if (!stat || !facts->mtime_ms || !stat->file_size || !stat->file_mtime_ms) return false;
  return facts->size != *stat->file_size || *facts->mtime_ms != *stat->file_mtime_ms;
}

}  // namespace papyrel::library

#!/usr/bin/env bash
# The main job: import a folder of PDFs into a library on the default app-data folder, then search it.
#   scripts/demo.sh [FOLDER_OF_PDFS] [QUERY]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh >&2
build="${PAPYREL_BUILD_DIR:-build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" --target papyrel -j "$(nproc)" >&2
papyrel="$root/$build/bin/papyrel"

folder="${1:-$root/../shared/testdata/rvignettes-jss/pdf}"
query="${2:-linear mixed-effects models}"
if [ ! -d "$folder" ]; then
  echo "usage: scripts/demo.sh FOLDER_OF_PDFS [QUERY]   (no folder at $folder)" >&2
  exit 2
fi
folder="$(cd "$folder" && pwd)"

args=$(python3 -c 'import json,sys; print(json.dumps({"directoryPath": sys.argv[1], "documentIdPrefix": "paper", "libraryName": "default"}))' "$folder")
echo "== importing $folder into the library \"default\"" >&2
"$papyrel" invoke import_pdf_directory_complete "$args" > /tmp/papyrel-demo-import.json
python3 - /tmp/papyrel-demo-import.json <<'PY'
import json, sys
docs = json.load(open(sys.argv[1]))
print(f"imported {len(docs)} new documents")
for d in docs[:10]:
    print(f"  {d.get('document_id', '?'):>10}  {(d.get('title') or '')[:90]}")
PY

show_hits() {
  python3 -c '
import json, sys
hits = json.load(sys.stdin)
for i, h in enumerate(hits, 1):
    text = " ".join(str(h.get("content", "")).split())
    name = str(h.get("file_path") or "").rsplit("/", 1)[-1]
    where = h.get("document_id", "?") + (" (" + name + ")" if name else "")
    print("%2d. %s p.%s: %s" % (i, where, h.get("page_number", "?"), text[:160]))
'
}

q=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$query")
echo "== hybrid_search \"$query\"" >&2
"$papyrel" invoke hybrid_search "{\"query\":$q,\"topK\":5,\"libraryNames\":[\"default\"]}" | show_hits
echo "== semantic_search \"$query\"" >&2
"$papyrel" invoke semantic_search "{\"query\":$q,\"topK\":5}" | show_hits

#!/usr/bin/env bash
# The main job: import a folder of PDFs into a library on the default app-data folder, then search it.
# On a first run it also imports the template libraries the program ships and shows the demo document.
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

# `invoke` prints events first, one line each, and its answer last.
answer() { "$papyrel" invoke "$@" < /dev/null | grep -v '^{"event":'; }

show_imported() {
  python3 -c '
import json, sys
docs = json.load(sys.stdin)
print("imported %d new documents" % len(docs))
for d in docs[:10]:
    print("  %10s  %s" % (d.get("document_id", "?"), (d.get("title") or "")[:90]))
'
}

# The first start of a new installation sets up the template libraries and hands their folders
# over once; the front end (here: this script) imports them.
echo "== template libraries of a first run" >&2
pending=$(answer get_pending_cold_start_imports)
while IFS=$'\t' read -r name dir; do
  [ -n "$name" ] || continue
  targs=$(python3 -c 'import json,sys; print(json.dumps({"directoryPath": sys.argv[1], "documentIdPrefix": "tpl", "libraryName": sys.argv[2]}))' "$dir" "$name")
  echo "== importing the template library \"$name\" from $dir" >&2
  answer import_pdf_directory_complete "$targs" | show_imported
done < <(python3 -c 'import json,sys; [print(e["name"] + "\t" + e["directory_path"]) for e in json.loads(sys.argv[1])]' "$pending")
templates=$(answer list_paper_libraries | python3 -c 'import json,sys; print(json.dumps([n for n in json.load(sys.stdin) if n.startswith("template-")]))')
if [ "$pending" = "[]" ]; then
  echo "(not a first run: template libraries present: $templates)" >&2
fi
if [ "$templates" != "[]" ]; then
  for tq in "mixed score" "citation style"; do
    echo "== hybrid_search \"$tq\" in the template libraries" >&2
    answer hybrid_search "{\"query\":\"$tq\",\"topK\":3,\"libraryNames\":$templates}" | show_hits
  done
fi
echo "== writing documents" >&2
answer list_documents | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    print("  %s  (%s words, %s)" % (d["title"], d["word_count"], d["status"]))
'

args=$(python3 -c 'import json,sys; print(json.dumps({"directoryPath": sys.argv[1], "documentIdPrefix": "paper", "libraryName": "default"}))' "$folder")
echo "== importing $folder into the library \"default\"" >&2
answer import_pdf_directory_complete "$args" | show_imported

q=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$query")
echo "== hybrid_search \"$query\"" >&2
answer hybrid_search "{\"query\":$q,\"topK\":5,\"libraryNames\":[\"default\"]}" | show_hits
echo "== semantic_search \"$query\"" >&2
answer semantic_search "{\"query\":$q,\"topK\":5}" | show_hits

#!/usr/bin/env bash
# The main job: import a folder of PDFs into a library on the default app-data folder, then search it.
# On a first run it also imports the template libraries the program ships and shows the demo document.
#   scripts/demo.sh [FOLDER_OF_PDFS] [QUERY]
# The demo is written on standard output, step by step; the program's own diagnostics go to
# logs/app.log in the app-data folder (PAPYREL_VERBOSE=1 shows them on standard error as well).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${PAPYREL_BUILD_DIR:-build}"
build_log="$(mktemp -t papyrel-demo-build.XXXXXX)"
echo "Preparing papyrel: installing what is missing and building (output in $build_log) ..."
if ! { bash scripts/install-deps.sh &&
       cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target papyrel -j "$(nproc)"; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "The build failed; its whole output is in $build_log" >&2
  exit 1
fi
rm -f "$build_log"
papyrel="$root/$build/bin/papyrel"
app_data="${XDG_DATA_HOME:-$HOME/.local/share}/Papyrel"
echo "$("$papyrel" --version), app data in $app_data"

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

# `invoke` prints events first, one line each, and its answer last (an import's progress is one
# line on the terminal); its diagnostics stay in the log.
answer() { "$papyrel" invoke "$@" < /dev/null | grep -v '^{"event":'; }
step() { printf '\n== %s\n' "$*"; }

show_imported() {
  python3 -c '
import json, sys
docs = json.load(sys.stdin)
print("imported %d new document%s" % (len(docs), "" if len(docs) == 1 else "s"))
for d in docs[:10]:
    print("  %10s  %s" % (d.get("document_id", "?"), (d.get("title") or "")[:90]))
'
}

# The first start of a new installation sets up the template libraries and hands their folders
# over once; the front end (here: this script) imports them.
step "Template libraries of a first run"
pending=$(answer get_pending_cold_start_imports)
while IFS=$'\t' read -r name dir; do
  [ -n "$name" ] || continue
  targs=$(python3 -c 'import json,sys; print(json.dumps({"directoryPath": sys.argv[1], "documentIdPrefix": "tpl", "libraryName": sys.argv[2]}))' "$dir" "$name")
  step "Importing the template library \"$name\" from $dir"
  answer import_pdf_directory_complete "$targs" | show_imported
done < <(python3 -c 'import json,sys; [print(e["name"] + "\t" + e["directory_path"]) for e in json.loads(sys.argv[1])]' "$pending")
templates=$(answer list_paper_libraries | python3 -c 'import json,sys; print(json.dumps([n for n in json.load(sys.stdin) if n.startswith("template-")]))')
if [ "$pending" = "[]" ]; then
  echo "Not a first run: the template libraries are there already: $templates"
fi
if [ "$templates" != "[]" ]; then
  for tq in "mixed score" "citation style"; do
    step "Hybrid search for \"$tq\" in the template libraries"
    answer hybrid_search "{\"query\":\"$tq\",\"topK\":3,\"libraryNames\":$templates}" | show_hits
  done
fi
step "Writing documents"
answer list_documents | python3 -c '
import json, sys
for d in json.load(sys.stdin):
    print("  %s  (%s words, %s)" % (d["title"], d["word_count"], d["status"]))
'

args=$(python3 -c 'import json,sys; print(json.dumps({"directoryPath": sys.argv[1], "documentIdPrefix": "paper", "libraryName": "default"}))' "$folder")
step "Importing $folder into the library \"default\""
answer import_pdf_directory_complete "$args" | show_imported

q=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$query")
step "Hybrid search (meaning and keywords) for \"$query\""
answer hybrid_search "{\"query\":$q,\"topK\":5,\"libraryNames\":[\"default\"]}" | show_hits
step "Semantic search (meaning only) for \"$query\""
answer semantic_search "{\"query\":$q,\"topK\":5}" | show_hits
echo
echo "Done. What each step did in detail is in $app_data/logs/app.log"

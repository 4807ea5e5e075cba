#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS — coverage-guided fuzzing of every parser that reads outside input.
#
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into their own build folder, seeds each target's corpus from our
# fixtures and ../shared/testdata/, runs every target for SECONDS (several at once, one per core),
# prints one line per target and ends with "fuzz: N targets, M crashes"; exits non-zero on any
# crash. A crash's input is left under the build folder's crashes/<target>/ — keep it under
# tests/fixtures/fuzz/<target>/ once fixed, so the normal test suite replays it.
#
# Environment: PAPYREL_FUZZ_JOBS (targets run at once; default: the number of cores),
# PAPYREL_FUZZ_BUILD_JOBS (compile jobs; default 3), PAPYREL_FUZZ_BUILD_DIR (default build-fuzz/).
set -euo pipefail

seconds="${1:-}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh SECONDS" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PAPYREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${PAPYREL_FUZZ_JOBS:-$(nproc)}"
build_jobs="${PAPYREL_FUZZ_BUILD_JOBS:-3}"
testdata="$root/../shared/testdata"

"$root/scripts/install-deps.sh" >/dev/null

cc="$(command -v clang-14 || command -v clang)"
cxx="$(command -v clang++-14 || command -v clang++)"
mkdir -p "$build"
sanitizers="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$sanitizers" -DCMAKE_CXX_FLAGS="$sanitizers" \
  -DPAPYREL_BUILD_TESTS=OFF -DPAPYREL_BUILD_BENCH=OFF -DPAPYREL_BUILD_FUZZ=ON >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 1; }
cmake --build "$build" -j "$build_jobs" --target papyrel_fuzz_all >"$build/fuzz-build.log" 2>&1 ||
  { tail -50 "$build/fuzz-build.log" >&2; exit 1; }

targets=()
for program in "$build"/fuzz/fuzz_*; do [ -x "$program" ] && targets+=("$(basename "$program")"); done

# Seeds: a few lines of each input kind written here, plus the matching files of the fixtures and
# the shared test data.
seeds="$build/seeds"
rm -rf "$seeds"
seed() {  # seed TARGET NAME TEXT
  mkdir -p "$seeds/$1"
  printf '%s' "$3" >"$seeds/$1/$2"
}
seed_files() {  # seed_files TARGET MAXBYTES FILE...
  local target="$1" max="$2"
  shift 2
  mkdir -p "$seeds/$target"
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    [ "$(stat -c %s "$f")" -le "$max" ] || continue
    cp "$f" "$seeds/$target/$(basename "$(dirname "$f")")_$(basename "$f")"
  done
}
for t in "${targets[@]}"; do
  mkdir -p "$seeds/$t"
  [ -d "$root/tests/fixtures/fuzz/$t" ] && cp "$root/tests/fixtures/fuzz/$t"/* "$seeds/$t/" 2>/dev/null || true
done
seed fuzz_serve_line greet '{"id":1,"cmd":"greet","args":{"name":"x"}}'
seed fuzz_serve_line search $'{"id":"a","cmd":"semantic_search","args":{"query":"mixed models","topK":5}}\n{"id":2,"cmd":"x","bytes":[1,2]}\n'
seed fuzz_serve_line nested '{"id":3,"cmd":"c","args":{"a":[[{"b":[1.5e3,-2,true,null,"\u00e9\ud83d\ude00"]}]]}}'
seed_files fuzz_docx_reader 1000000 "$testdata"/docx/*.docx
seed_files fuzz_omml_to_latex 200000 "$testdata"/docx/omml-fragments-dwml/*.xml "$testdata"/omml-texmath/reader-omml/*
seed fuzz_mathml_to_latex frac '<math xmlns="http://www.w3.org/1998/Math/MathML"><mfrac><mi>a</mi><mn>2</mn></mfrac><msup><mi>x</mi><mn>2</mn></msup><mrow><mo>(</mo><msqrt><mi>y</mi></msqrt><mo>)</mo></mrow></math>'
seed fuzz_mathml_to_latex table '<math><mtable><mtr><mtd><mi>a</mi></mtd><mtd><munderover><mo>&#x2211;</mo><mi>i</mi><mi>n</mi></munderover></mtd></mtr></mtable><mover><mi>v</mi><mo>&#x2192;</mo></mover><mtext>if</mtext><mfenced open="[" close="]"><mi>z</mi></mfenced></math>'
seed_files fuzz_mathml_to_latex 200000 "$testdata"/omml-texmath/writer-omml/*
seed fuzz_latex_omml frac '\frac{a}{b} + \sqrt[3]{x^2} = \sum_{i=1}^{n} \alpha_i'
seed fuzz_latex_omml matrix '\begin{pmatrix} a & b \\ c & d \end{pmatrix} \left( \int_0^\infty e^{-x} dx \right) \mathbf{v} \hat{y} \operatorname{sin} x'
seed_files fuzz_latex_omml 100000 "$testdata"/omml-texmath/reader-tex/* "$testdata"/omml-texmath/writer-tex/*
seed_files fuzz_latex_sanitize 100000 "$testdata"/rvignettes-jss/src/*.tex "$testdata"/rvignettes-jss/src/*.Rnw "$testdata"/publisher-templates/src/*.tex
seed_files fuzz_latex_repair 100000 "$testdata"/rvignettes-jss/src/*.Rnw "$testdata"/publisher-templates/src/*.tex
seed fuzz_latex_sanitize doc $'\\documentclass{article}\\usepackage{amsmath}\n\\begin{document}\n\\section{A}$x_1$ \\cite{k} 50% \\& \\textbf{b}\n\\end{document}\n'
seed fuzz_latex_repair doc $'\\documentclass[12pt]{article}\n\\usepackage{graphicx}\n\\begin{document}\n\\begin{figure}\\includegraphics[width=\\linewidth]{a.png}\\caption{c}\\end{figure}\n\\end{document}\n'
seed_files fuzz_image_decode 2000000 "$testdata"/rvignettes-jss/ocr-lines/*.png
python3 - "$seeds/fuzz_image_decode" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
for name, colour in (("rgba", 6), ("grey", 0), ("rgb", 2)):
    ch = {6: 4, 0: 1, 2: 3}[colour]
    raw = b"".join(b"\0" + bytes((x * 40 + y) % 256 for x in range(3 * ch)) for y in range(3))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 3, 8, colour, 0, 0, 0)) + \
          chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    open(f"{out}/{name}.png", "wb").write(png)
bmp_pixels = bytes(range(12)) * 1
bmp = b"BM" + struct.pack("<IHHI", 14 + 40 + 16, 0, 0, 54) + struct.pack("<IiiHHIIiiII", 40, 2, 2, 1, 24, 0, 16, 2835, 2835, 0, 0) + bytes(16)
open(f"{out}/tiny.bmp", "wb").write(bmp)
gif = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;"
open(f"{out}/tiny.gif", "wb").write(gif)
PY
seed fuzz_url_parse plain 'https://Example.COM:443/a/../b/%7e?q=1#f'
seed fuzz_url_parse ipv6 'http://[::ffff:127.0.0.1]:8080/x'
seed fuzz_url_parse idn 'https://xn--bcher-kva.example/pfad mit leer'
seed fuzz_url_parse ipv4 'http://0x7f.0.0.1/'
seed fuzz_sse_stream chunks $'data: {"choices":[{"delta":{"content":"Hel"}}]}\n\ndata: {"choices":[{"delta":{"reasoning_content":"think"}}]}\r\n\r\ndata: [DONE]\n'
seed fuzz_sse_stream comments $': ping\nevent: x\ndata: {"choices":[{"delta":{"content":"\u00e9"}}]}\n\n'
seed fuzz_efetch_xml article '<?xml version="1.0"?><PubmedArticleSet><PubmedArticle><MedlineCitation><PMID>123</PMID><Article><Journal><Title>J</Title><JournalIssue><PubDate><Year>2020</Year></PubDate></JournalIssue></Journal><ArticleTitle>A <i>title</i></ArticleTitle><Abstract><AbstractText Label="BACKGROUND">Text.</AbstractText></Abstract><AuthorList><Author><LastName>Doe</LastName><ForeName>J</ForeName></Author><Author><CollectiveName>Group</CollectiveName></Author></AuthorList></Article></MedlineCitation><PubmedData><ArticleIdList><ArticleId IdType="doi">10.1/x</ArticleId><ArticleId IdType="pmc">PMC1</ArticleId></ArticleIdList></PubmedData></PubmedArticle></PubmedArticleSet>'
seed fuzz_openalex_json works '{"results":[{"id":"https://openalex.org/W1","doi":"https://doi.org/10.1/x","title":"T","display_name":"T","publication_year":2020,"cited_by_count":3,"authorships":[{"author":{"display_name":"A B"}}],"primary_location":{"source":{"display_name":"J"},"pdf_url":null},"open_access":{"is_oa":true,"oa_url":"https://x/y.pdf"},"abstract_inverted_index":{"Hello":[0],"world":[1]},"ids":{"pmid":"https://pubmed.ncbi.nlm.nih.gov/1"},"biblio":{"volume":"1","issue":null,"first_page":"2","last_page":3}}],"meta":{"count":1}}'
seed fuzz_info_json entry '{"paper.pdf":{"title":"A title","abstract":null,"authors":["A"],"year":2020,"doi":"10.1/x","journal":"J","keywords":[],"mesh_terms":[]}}'
seed fuzz_keyword_query phrase $'mixed-effects models\x00We fit mixed effects models with lme4; the mixed-effects model converged.'
seed fuzz_keyword_query one $'r\x00R is a language; Rcpp and r-project.'

work="$build/fuzz-run"
rm -rf "$work"
mkdir -p "$work"
run_one() {
  local t="$1"
  mkdir -p "$work/$t/corpus" "$work/$t/crashes"
  (cd "$work/$t" && timeout -k 30 $((seconds + 300)) "$build/fuzz/$t" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/$t/crashes/" \
    "$work/$t/corpus" "$seeds/$t" >"$work/$t/log" 2>&1) || true
}
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

crashes=0
for t in "${targets[@]}"; do
  found=$(find "$work/$t/crashes" -type f | wc -l)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$t/log" | grep -o '[0-9]*$' | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/$t/log" | tail -1 | grep -o '[0-9]*')
  printf '%s: %s runs, coverage %s, %s crashes\n' "$t" "${runs:-0}" "${cov:-0}" "$found"
  if [ "$found" -gt 0 ]; then
    find "$work/$t/crashes" -type f | sed 's/^/  /'
    grep -m1 -E 'ERROR: |runtime error|SUMMARY' "$work/$t/log" | sed 's/^/  /' || true
  fi
  crashes=$((crashes + found))
done
echo "fuzz: ${#targets[@]} targets, $crashes crashes"
[ "$crashes" -eq 0 ]

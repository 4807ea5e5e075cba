#!/bin/sh
# PDFs per minute and pages per second of a full import (no enrichment) and of the raw text
# extraction, on one core and on all cores. Usage: bench/import_bench.sh [build-dir]
# PAPYREL_IMPORT_BENCH_DIR picks another folder of PDFs (default: the shared rvignettes-jss PDFs).
set -eu
build="${1:-build}"
bin="$build/bench/bench_import"
[ -x "$bin" ] || { echo "missing $bin (build the bench_import target)" >&2; exit 1; }
all=$(nproc)
for cores in 1 "$all"; do
  last=$((cores - 1))
  echo "== cores 0-$last =="
  taskset -c "0-$last" "$bin" --benchmark_counters_tabular=true 2>/dev/null
done

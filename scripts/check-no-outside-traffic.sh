#!/usr/bin/env bash
# Shows that nothing we run sends a packet past loopback: the whole test suite, the main job
# (scripts/demo.sh), a document import of a scanned PDF (OCR through the model runtime) and a grammar
# check run under strace, with a .env holding OPENALEX_API_KEY and NCBI_API_KEY beside the build.
# Every connect, sendto, sendmsg and sendmmsg of every process is recorded; the check fails on any
# address outside 127.0.0.0/8 and ::1 (AF_UNIX and AF_NETLINK are local and pass), and on any DNS
# query (port 53), wherever it is sent.
#
# Everything traced runs in a network namespace of its own, so a regression is recorded as an
# attempt and never reaches the network. So that code which first asks whether the machine is
# online behaves as it would on a connected machine, the namespace also gets a default route into
# a veth pair whose two ends both stay inside it: packets sent that way go nowhere. The scholarly services and
# the journal-ranking chat of the main job are pointed at a fake server on 127.0.0.1 (the keys in
# the .env switch the enrichment on: that is traffic the user asked for, sent here to loopback).
#
#   scripts/check-no-outside-traffic.sh            the whole check (about as long as scripts/test.sh
#                                                  plus the main job)
#   PAPYREL_CHECK_SKIP_TESTS=1 scripts/...          everything but the test suite
# The traces and a report stay in the folder printed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${PAPYREL_BUILD_DIR:-build}"
build_abs="$root/$build"
jobs="${PAPYREL_CHECK_JOBS:-3}"

# Inside the namespace: bring loopback up and run the traced steps.
if [ "${1:-}" = "--inside" ]; then
  work="$2"
  ip link set lo up
  if ip link add papyrel0 type veth peer name papyrel1 2>/dev/null; then
    ip addr add 10.254.0.2/24 dev papyrel0
    ip link set papyrel0 up
    ip link set papyrel1 up
    ip route add default via 10.254.0.1
  else
    echo "(no veth pair in the namespace: loopback only, no default route)" >&2
  fi
  trace() {  # trace NAME COMMAND...
    local name="$1"
    shift
    strace -f -qq --seccomp-bpf -e signal=none -e trace=connect,sendto,sendmsg,sendmmsg,execve \
      -o "$work/trace-$name.txt" "$@"
  }
  status=0

  # The fake services for the main job: every route answers 404, which the import logs and passes.
  # The server lives while its standard input (a FIFO held open here) stays open.
  mkfifo "$work/fake-in"
  python3 "$root/tests/support/fake_scholar_server.py" <"$work/fake-in" >"$work/fake-port.txt" &
  exec 7>"$work/fake-in"
  for _ in $(seq 1 100); do grep -q '^PORT ' "$work/fake-port.txt" 2>/dev/null && break; sleep 0.1; done
  fake="http://127.0.0.1:$(sed -n 's/^PORT //p' "$work/fake-port.txt")"

  if [ "${PAPYREL_CHECK_SKIP_TESTS:-0}" != "1" ]; then
    echo "== the whole test suite (ctest -j$jobs)" >&2
    if (cd "$build_abs" && trace tests ctest -j"$jobs" --timeout 900 >"$work/ctest.log" 2>&1); then
      echo "tests: passed" >"$work/tests-result.txt"
    else
      echo "tests: FAILED (see ctest.log)" >"$work/tests-result.txt"
    fi
    tail -n 5 "$work/ctest.log" >&2 || true
  fi

  echo "== the main job (scripts/demo.sh) on a fresh app-data folder" >&2
  (
    export XDG_DATA_HOME="$work/xdg-data"
    export PAPYREL_OPENALEX_API_URL="$fake"
    export PAPYREL_OPENALEX_SEARCH_URL="$fake/api/openalex/search"
    export PAPYREL_EUTILS_URL="$fake/entrez/eutils"
    export KIMI_BASE_URL="$fake/api/llm/kimi"
    trace demo bash "$root/scripts/demo.sh" >"$work/demo.log" 2>&1
  ) || { echo "main job failed (see demo.log)" >&2; status=1; }

  # The model runtime's telemetry began its uploads some seconds after start-up: the two model runs
  # go through `serve`, kept open for a while after their answers so that late traffic is seen.
  served() {  # served NAME REQUEST [ENV=VALUE...]
    local name="$1" request="$2"
    shift 2
    (cd "$build_abs" && { echo "$request"; sleep "${PAPYREL_CHECK_HOLD_SECONDS:-20}"; } |
      env "$@" strace -f -qq --seccomp-bpf -e signal=none -e trace=connect,sendto,sendmsg,sendmmsg,execve \
        -o "$work/trace-$name.txt" "$build_abs/bin/papyrel" --app-data "$work/app-$name" serve \
        >"$work/$name.log" 2>&1)
    grep -q '"ok"' "$work/$name.log" || { echo "$name failed (see $name.log)" >&2; status=1; }
  }
  echo "== a document import of a scanned PDF" >&2
  served scan "{\"id\":1,\"cmd\":\"read_pdf_text_for_document_import\",\"args\":{\"path\":\"$work/scanned.pdf\",\"documentId\":\"scan-1\"}}"
  grep -q 'used OCR text' "$work/scan.log" || { echo "the scanned import used no OCR (see scan.log)" >&2; status=1; }

  echo "== a grammar check" >&2
  served gec '{"id":1,"cmd":"gec_check_paragraph","args":{"text":"He go to school every day.","mode":"paragraph"}}' \
    GEC_MODEL_DIR="$work/gec-model"

  exec 7>&-
  wait
  exit "$status"
fi

bash scripts/install-deps.sh >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
cmake --build "$build" -j "$jobs" >&2

if ! command -v strace >/dev/null || ! command -v unshare >/dev/null || ! command -v ip >/dev/null; then
  echo "strace, unshare and ip are needed (scripts/install-deps.sh installs them)" >&2
  exit 2
fi
ns=(unshare -n)
[ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
if ! "${ns[@]}" true 2>/dev/null; then
  echo "cannot create a network namespace here (unshare -n / -rn); the check will not run unisolated" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/papyrel-traffic-check-XXXXXX")"
echo "== traces and report in $work" >&2

# The .env beside the build, with both keys; a .env already there is put back afterwards.
env_file="$build_abs/.env"
saved_env=""
if [ -e "$env_file" ]; then
  saved_env="$work/saved.env"
  cp -p "$env_file" "$saved_env"
fi
restore_env() {
  if [ -n "$saved_env" ]; then cp -p "$saved_env" "$env_file"; else rm -f "$env_file"; fi
}
trap restore_env EXIT
printf 'OPENALEX_API_KEY=traffic-check-openalex-key-0001\nNCBI_API_KEY=traffic-check-ncbi-key-0002\n' >"$env_file"

# A scanned PDF: two pages of a sample paper rendered to grey images, with no text layer.
sample="$root/../shared/testdata/rvignettes-jss/pdf/AER__AER.pdf"
[ -f "$sample" ] || sample="$(find "$root/build/tests" -name '*.pdf' -print -quit 2>/dev/null || true)"
pdftoppm -r 110 -gray -f 1 -l 2 "$sample" "$work/page"
python3 - "$work/scanned.pdf" "$work"/page*.pgm <<'PY'
import sys, zlib
out, pages = sys.argv[1], sys.argv[2:]
objs = []
def read_pgm(path):
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace(): pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace(): end += 1
        fields.append(data[pos:end]); pos = end
    return int(fields[1]), int(fields[2]), data[pos + 1:]
kids = []
for p in pages:
    w, h, pixels = read_pgm(p)
    pw, ph = 595, 595 * h / w
    img = len(objs) + 3
    objs.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
                b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(zlib.compress(pixels)))
                + zlib.compress(pixels) + b"\nendstream")
    content = b"q %.2f 0 0 %.2f 0 0 cm /Im0 Do Q" % (pw, ph)
    objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] /Resources << /XObject << /Im0 %d 0 R >> >> "
                b"/Contents %d 0 R >>" % (pw, ph, img, img + 1))
    kids.append(img + 2)
objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))] + objs
body, offsets = b"%PDF-1.4\n", []
for i, o in enumerate(objs, 1):
    offsets.append(len(body))
    body += b"%d 0 obj\n" % i + o + b"\nendobj\n"
xref = len(body)
body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
body += b"".join(b"%010d 00000 n \n" % off for off in offsets)
body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(body)
PY

# A grammar model folder (none ships): the tiny generated one the tests use.
python_onnx=python3
[ -x /usr/bin/python3 ] && python_onnx=/usr/bin/python3
"$python_onnx" tests/support/make_gec_model.py "$work/gec-model" >/dev/null

inside_status=0
"${ns[@]}" env PAPYREL_CHECK_SKIP_TESTS="${PAPYREL_CHECK_SKIP_TESTS:-0}" PAPYREL_CHECK_JOBS="$jobs" \
  bash "$root/scripts/check-no-outside-traffic.sh" --inside "$work" || inside_status=$?

traffic_status=0
python3 - "$work" <<'PY' || traffic_status=$?
import collections, ipaddress, pathlib, re, sys
work = pathlib.Path(sys.argv[1])
call = re.compile(r"^(\d+)\s+(?:<\.\.\. )?(connect|sendto|sendmsg|sendmmsg|execve)\b(.*)$")
family = re.compile(r"sa_family=(AF_[A-Z0-9]+)(.*?)\}")
port_re = re.compile(r"sin6?_port=htons\((\d+)\)")
v4 = re.compile(r'inet_addr\("([^"]+)"\)')
v6 = re.compile(r'inet_pton\(AF_INET6, "([^"]+)"')
local_families = {"AF_UNIX", "AF_LOCAL", "AF_NETLINK", "AF_UNSPEC"}
bad, seen, programs = [], collections.Counter(), {}
def loopback(address):
    ip = ipaddress.ip_address(address)
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip.is_loopback
for trace in sorted(work.glob("trace-*.txt")):
    for line in trace.read_text(errors="replace").splitlines():
        m = call.match(line)
        if not m:
            continue
        pid, name, rest = m.groups()
        if name == "execve":
            exe = re.match(r'\("([^"]+)"', rest)
            if exe:
                programs[(trace.name, pid)] = exe.group(1)
            continue
        for fam, fields in family.findall(rest):
            seen[fam] += 1
            if fam in local_families:
                continue
            port = port_re.search(fields)
            address = v4.search(fields) or v6.search(fields)
            ok = fam in ("AF_INET", "AF_INET6") and address is not None and loopback(address.group(1))
            if port and port.group(1) == "53":
                ok = False  # a DNS query, to whatever server
            if not ok:
                bad.append("%s pid %s (%s): %s" % (trace.name, pid, programs.get((trace.name, pid), "?"), line.strip()[:300]))
report = ["addresses seen: " + ", ".join("%s %d" % kv for kv in sorted(seen.items()))]
for name in ("tests-result.txt",):
    p = work / name
    if p.exists():
        report.append(p.read_text().strip())
if bad:
    report.append("FAILED: %d call(s) aimed outside 127.0.0.0/8 and ::1 or at port 53:" % len(bad))
    report += bad[:200]
else:
    report.append("PASSED: no connect, sendto, sendmsg or sendmmsg aimed outside 127.0.0.0/8 and ::1, no DNS query")
(work / "report.txt").write_text("\n".join(report) + "\n")
print("\n".join(report))
sys.exit(1 if bad else 0)
PY
echo "== report: $work/report.txt" >&2
[ "$inside_status" -eq 0 ] || echo "note: a traced step failed (status $inside_status); see the logs in $work" >&2
exit "$traffic_status"

#!/usr/bin/env bash
# One run, every performance ratio the system is held to, measured side by side on this machine:
#   1. the service at one sample a second against the bare loop and collectd (where installed), in the same
#      windows (bench/service_run.sh);
#   2. the store's week, month and year reads against one read of the yearly file;
#   3. totalizing a day of one-second samples against reading and decoding the same bytes;
#   4. kivolog's start-up: the time before the store is touched (kivolog --help) and a whole report,
#      against a process that only starts (the bare loop asked for zero samples);
#   5. the service's peak and lasting memory around a totalization (totalize_peak.sh);
#   6. the viewer: wake-ups at rest and first paint against a minimal Qt dialog (viewer_idle.sh).
# Every figure is CPU time (user + system), not wall time: the machine may be shared. Each benchmark
# runs three times; the ratios of the three runs are printed.
#   bench/perf_report.sh [SERVICE_SECONDS (default 180)]
# KIVO_BENCH_BASELINE (a copy of another build's bin/ and lib/) adds that build's service to section 1.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-180}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
reps=3

echo "== 1. service at one sample a second, beside the bare loop and collectd (${secs} s, ${reps} windows)"
KIVO_BENCH_REPEATS=$reps bench/service_run.sh "$secs" |
  grep -E '^(window|  ratio|service pid|beside|run |collectd,|baseline service,|service:|    (Private_Dirty|VmRSS|VmHWM|RSS))'
echo

# Google Benchmark's CPU time per iteration of each repetition, as JSON, into ratios.
ratios() {   # ratios FILE NUMERATOR DENOMINATOR LABEL
  python3 - "$@" <<'EOF'
import json, sys
path, num, den, label = sys.argv[1:5]
runs = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") == "iteration"]
def times(name):
    return [b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
            for b in runs if b["run_name"] == name]
n, d = times(num), times(den)
if not n or not d:
    print(f"  {label}: not measured ({num} or {den} missing)")
    sys.exit(0)
pairs = list(zip(n, d))
print(f"  {label}: " + ", ".join(f"{a / b:.2f}" for a, b in pairs) +
      f"   ({num} {1e6 * min(n):.0f}-{1e6 * max(n):.0f} us, {den} {1e6 * min(d):.0f}-{1e6 * max(d):.0f} us CPU)")
EOF
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "== 2. store reads against one read of the yearly file (CPU time, ${reps} runs)"
"$BIN/kivolog_bench" --benchmark_filter='Read' --benchmark_repetitions=$reps --benchmark_format=json \
  >"$tmp/read.json" 2>/dev/null
for p in Day Week Month Year; do
  ratios "$tmp/read.json" "BM_KIVOLogRead_$p" BM_ReadYearlyFile "$(printf '%-5s' "$p") / one file read"
done
echo

echo "== 3. totalizing a day of one-second samples against reading and decoding the same bytes (${reps} runs)"
"$BIN/logstore_bench" --benchmark_filter='DayOfSamples' --benchmark_repetitions=$reps --benchmark_format=json \
  >"$tmp/total.json" 2>/dev/null
ratios "$tmp/total.json" BM_TotalizeDayOfSamples BM_ReadAndDecodeDayOfSamples/utf8:0 "totalization / read+decode"
if command -v valgrind >/dev/null; then
  # Instructions do not depend on what else the machine does: one iteration of each under callgrind.
  instr() {   # instr FILTER FUNCTION
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "--toggle-collect=$2" "$BIN/logstore_bench" \
      --benchmark_filter="$1" --benchmark_min_time=0.001 2>&1 >/dev/null | sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  t=$(instr '^BM_TotalizeDayOfSamples$' 'CTotalizeLog::TotalizeKivoLogOne(*')
  r=$(instr 'ReadAndDecodeDayOfSamples/utf8:0' '*ReadAndDecode(*')
  awk -v t="$t" -v r="$r" 'BEGIN {if (t > 0 && r > 0) printf "  by instructions (callgrind, user space only): %.2f   (%.0f M / %.0f M)\n", t / r, t / 1e6, r / 1e6}'
fi
echo

echo "== 4. kivolog start-up (CPU time per run, 20 runs, ${reps} rounds)"
python3 - "$BIN" "$reps" <<'EOF'
import os, subprocess, sys, tempfile
bin_dir, reps = sys.argv[1], int(sys.argv[2])
root = tempfile.mkdtemp(prefix="kivo-startup.")
env = dict(os.environ, KIVO_ROOT=root)
def cpu(cmd, n=20):
    total = 0.0
    for _ in range(n):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, _, ru = os.wait4(p.pid, 0)
        total += ru.ru_utime + ru.ru_stime
    return 1000 * total / n
for r in range(reps):
    bare = cpu([bin_dir + "/bare_loop", os.devnull, "0"])
    helponly = cpu([bin_dir + "/kivolog", "--help"])
    report = cpu([bin_dir + "/kivolog", "day"])
    print(f"  round {r + 1}: bare start {bare:.2f} ms, kivolog --help {helponly:.2f} ms ({helponly / bare:.1f}x), "
          f"kivolog day {report:.2f} ms ({report / bare:.1f}x); before the store: {helponly - bare:.2f} ms beyond a bare start")
subprocess.run(["rm", "-rf", root])
EOF
echo

echo "== 5. the service's memory around a totalization (a half hour and a whole day of one-second records)"
for n in 1800 86400; do
  echo "  $n records:"
  bench/totalize_peak.sh 120 "$n" | sed 's/^/  /'
done
echo

echo "== 6. viewer: wake-ups when idle and first paint against a minimal dialog"
"$(dirname "$0")/viewer_idle.sh" 20 9

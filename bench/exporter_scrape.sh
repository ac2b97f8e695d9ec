#!/usr/bin/env bash
# kivoexporter beside the node exporter, in the same run: CPU time per scrape (the server's user+system
# time over N scrapes on loopback, from /proc/PID/stat) and resident memory (VmRSS, and its anonymous
# part RssAnon: the file-backed rest are shared library pages), with the ratios. The exporter runs in a
# private machine root with the service on the simulator, so every live family is in its text; the node
# exporter with its default collectors.
#   bench/exporter_scrape.sh [SCRAPES (default 5000)]
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-5000}
BIN="$PWD/${KIVO_BUILD_DIR:-build}/bin"
export KIVO_ROOT=$(mktemp -d /tmp/kivo-exporter-bench.XXXXXX)
exp_pid="" node_pid=""
cleanup() {
  [ -n "$exp_pid" ] && kill "$exp_pid" 2>/dev/null || true
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  "$BIN/kivomonsv" /STOP >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$KIVO_ROOT"
}
trap cleanup EXIT
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v Interval /t REG_DWORD /d 1000 /f >/dev/null
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo' /v PowerSource /d simulator /f >/dev/null
"$BIN/kivoreg" add 'HKLM\Software\QEV\KIVOViewer\DevInfo\Simulator\QEVPSRD' /v Values /d "35W 60W" /f >/dev/null
"$BIN/kivomonsv" /INSTALL "$BIN/kivomonsv" >/dev/null
"$BIN/kivomonsv" /START >/dev/null
"$BIN/kivoexporter" --web.listen-address=127.0.0.1:0 2>"$KIVO_ROOT/exporter.err" &
exp_pid=$!
for _ in $(seq 100); do grep -q "serving" "$KIVO_ROOT/exporter.err" 2>/dev/null && break; sleep 0.1; done
exp_port=$(sed -n 's/.*serving \/metrics on 127.0.0.1:\([0-9]*\).*/\1/p' "$KIVO_ROOT/exporter.err")
node_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
prometheus-node-exporter --web.listen-address=127.0.0.1:$node_port --collector.textfile.directory="$KIVO_ROOT" \
  >/dev/null 2>&1 &
node_pid=$!
sleep 3   # the service's first notices; the node exporter up

python3 - "$n" "$exp_pid" "$exp_port" "$node_pid" "$node_port" <<'PY'
import os, sys, time, urllib.request
n = int(sys.argv[1])
tck = os.sysconf("SC_CLK_TCK")
def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tck
def mem(pid):
    d = {}
    for line in open(f"/proc/{pid}/status"):
        k, _, v = line.partition(":")
        if k in ("VmRSS", "RssAnon"): d[k] = int(v.split()[0])
    return d
res = {}
for name, pid, port in (("kivoexporter", sys.argv[2], sys.argv[3]), ("node exporter", sys.argv[4], sys.argv[5])):
    url = f"http://127.0.0.1:{port}/metrics"
    size = len(urllib.request.urlopen(url).read())
    c0, t0 = cpu(pid), time.time()
    for _ in range(n): urllib.request.urlopen(url).read()
    c1, t1 = cpu(pid), time.time()
    m = mem(pid)
    res[name] = ((c1 - c0) / n * 1000, m)
    print(f"{name:14s} {size:7d} bytes a scrape, {(c1-c0)/n*1000:.3f} ms CPU per scrape ({n} scrapes in {t1-t0:.1f} s), "
          f"resident {m['VmRSS']} kB (anonymous {m['RssAnon']} kB)")
a, b = res["kivoexporter"], res["node exporter"]
print(f"ratio kivoexporter / node exporter: CPU per scrape {a[0]/b[0]:.3f}, resident {a[1]['VmRSS']/b[1]['VmRSS']:.2f}, "
      f"anonymous {a[1]['RssAnon']/b[1]['RssAnon']:.2f}")
PY

#!/usr/bin/env bash
# The service package under a real systemd: systemd runs as PID 1 of a private PID, mount and network
# namespace over an overlay of / (the machine itself is not changed), booted into an empty target so
# that nothing but what the test starts runs. The package is installed there as an admin would, and the
# unit's sandbox, its restart after a crash and its stop are checked on the running service, and the
# metrics exporter's unit is started as an admin would enable it.
#
#   deb_under_systemd.sh DAEMON.deb
# Exit 0 all checks passed, 1 a check failed, 77 skipped (not root, no systemd, or the kernel refuses the
# namespaces or the overlay).
set -uo pipefail

if [ "${1:-}" = --boot ]; then
  # ---- PID 1 of the namespace, before systemd replaces it ----
  scratch=$2 deb=$3
  mount -t tmpfs tmpfs "$scratch" || exit 77
  mkdir "$scratch"/upper "$scratch"/work "$scratch"/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root" || exit 77
  r=$scratch/root
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs tmpfs "$r/tmp"
  cp "$deb" "$r/tmp/daemon.deb"
  # An empty target: no getty, no servers of the machine's own, nothing the test did not ask for.
  mkdir -p "$r/etc/systemd/system"
  printf '[Unit]\nDescription=Package test\n' >"$r/etc/systemd/system/kivo-test.target"
  rm -f "$r/usr/sbin/policy-rc.d"
  exec chroot "$r" /lib/systemd/systemd --system --unit=kivo-test.target --log-target=null
fi

if [ "${1:-}" = --in-root ]; then
  # ---- inside the booted root (entered with nsenter) ----
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
  unset KIVO_ROOT KIVO_SESSION
  failed=0
  check() {   # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
  }
  wait_for() { local i; for i in $(seq 1 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
  main_pid() { systemctl show -p MainPID --value kivomonsv.service; }
  raw_lines() { cat /var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv 2>/dev/null | wc -l; }

  check "systemd is PID 1" test "$(cat /proc/1/comm)" = systemd
  wait_for bash -c '[ "$(systemctl is-system-running)" != starting ] && [ "$(systemctl is-system-running)" != initializing ]'

  echo "== install (preseeded): the postinst enables and starts the unit through systemd"
  echo "kivoviewer-daemon kivoviewer/nokivomode boolean true" | debconf-set-selections
  out=$(dpkg -i /tmp/daemon.deb 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "unit enabled" systemctl is-enabled kivomonsv.service
  check "unit active" wait_for systemctl is-active kivomonsv.service
  pid=$(main_pid)
  check "the service reports itself running" wait_for bash -c 'kivosc query kivomonsv | grep -q ": RUNNING"'
  [ $failed -eq 0 ] || systemctl status --no-pager kivomonsv.service

  echo "== inside the unit's sandbox"
  lines=$(raw_lines)
  check "it serves its pipes (kivolog live)" bash -c 'timeout 20 kivolog live 2>/dev/null | grep -m1 -q " W  plan "'
  check "it records" wait_for bash -c "[ \$(cat /var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv 2>/dev/null | wc -l) -gt $lines ]"
  check "no new privileges" grep -q '^NoNewPrivs:[[:space:]]*1' /proc/$pid/status
  check "no capabilities" grep -q '^CapBnd:[[:space:]]*0000000000000000' /proc/$pid/status
  check "a system-call filter" grep -q '^Seccomp:[[:space:]]*2' /proc/$pid/status
  # Seen from its own mount namespace (and root).
  as_service() { nsenter -t "$pid" -m -r "$@"; }
  mkdir -p /home/someone
  check "/usr is read-only to it" bash -c "nsenter -t $pid -m -r touch /usr/kivo-sandbox-probe 2>&1 | grep -q 'Read-only file system'"
  check "its state folder is writable to it" as_service sh -c 'touch /var/lib/kivo/.probe && rm /var/lib/kivo/.probe'
  check "/home is empty to it" bash -c "out=\$(nsenter -t $pid -m -r ls -A /home) && [ -z \"\$out\" ]"
  check "its /tmp is private" bash -c ": >/tmp/kivo-host-probe; ! nsenter -t $pid -m -r test -e /tmp/kivo-host-probe"
  check "the unit's exposure below 5.0" bash -c \
    "systemd-analyze security --no-pager kivomonsv.service | awk '/Overall exposure level/ { exit !(\$(NF-1) + 0 < 5.0) }'"

  echo "== a crash (kill -9) is followed by a restart"
  kill -9 "$pid"
  check "a new process runs the unit" wait_for bash -c "p=\$(systemctl show -p MainPID --value kivomonsv.service); [ \"\$p\" != 0 ] && [ \"\$p\" != $pid ]"
  check "... and is active" wait_for systemctl is-active kivomonsv.service
  check "... and serves again (kivolog live)" bash -c 'timeout 20 kivolog live 2>/dev/null | grep -m1 -q " W  plan "'
  check "the restart is counted" test "$(systemctl show -p NRestarts --value kivomonsv.service)" -ge 1

  echo "== the metrics exporter's unit (enabled by the admin)"
  ip link set lo up
  check "systemctl start kivoexporter" systemctl start kivoexporter.service
  check "it is active" wait_for systemctl is-active kivoexporter.service
  epid=$(systemctl show -p MainPID --value kivoexporter.service)
  check "it runs as a user of its own, not root" bash -c "u=\$(stat -c %u /proc/$epid); [ -n \"\$u\" ] && [ \"\$u\" != 0 ]"
  check "it serves the service's readings on loopback" \
    wait_for bash -c 'curl -sf http://127.0.0.1:9893/metrics | grep -q "^kivo_up 1"'
  check "it writes its textfile" wait_for grep -q "^kivo_up 1" /run/kivoexporter/kivo.prom
  check "/usr is read-only to it" bash -c "nsenter -t $epid -m -r touch /usr/kivo-sandbox-probe 2>&1 | grep -q 'Read-only file system'"
  check "the unit's exposure below 5.0" bash -c \
    "systemd-analyze security --no-pager kivoexporter.service | awk '/Overall exposure level/ { exit !(\$(NF-1) + 0 < 5.0) }'"
  systemctl stop kivoexporter.service

  echo "== stop"
  check "systemctl stop" systemctl stop kivomonsv.service
  check "not restarted after a stop" bash -c 'sleep 3; ! systemctl is-active kivomonsv.service'
  check "kivosc query says stopped, non-zero" bash -c '! kivosc query kivomonsv'
  check "no service process left" bash -c '! pgrep -x kivomonsv'

  echo "== purge"
  out=$(dpkg -P kivoviewer-daemon 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -P succeeds" test $rc -eq 0
  check "unit gone from systemd" bash -c '! systemctl cat kivomonsv.service'
  exit $failed
fi

# ---- outside ----
deb=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for private namespaces"; exit 77; fi
if [ ! -x /lib/systemd/systemd ]; then echo "SKIP: systemd is not installed"; exit 77; fi
if ! unshare --mount --pid --net --fork --propagation private true 2>/dev/null; then
  echo "SKIP: the kernel refuses private mount, PID and network namespaces"; exit 77
fi
scratch=$(mktemp -d /tmp/kivo-deb-sd.XXXXXX)
unshare --mount --pid --net --fork --kill-child --propagation private \
  "$BASH" "$(realpath "$0")" --boot "$scratch" "$deb" &
outer=$!
# systemd is the namespace's first process: the child of unshare.
init=
for _ in $(seq 1 100); do
  init=$(pgrep -P $outer -x systemd) && break
  kill -0 $outer 2>/dev/null || break
  sleep 0.1
done
if [ -z "$init" ]; then
  wait $outer; rc=$?
  rmdir "$scratch"
  [ $rc -eq 77 ] && { echo "SKIP: the kernel refuses an overlay of /"; exit 77; }
  echo "systemd did not start (status $rc)"; exit 1
fi
# Up to ten seconds for systemd to come up and open its private bus.
for _ in $(seq 1 100); do
  nsenter -t "$init" -m -p -r -w test -S /run/systemd/private && break
  sleep 0.1
done
cp "$(realpath "$0")" "/proc/$init/root/tmp/deb_under_systemd.sh"
timeout -k 10 300 nsenter -t "$init" -m -p -r -w -n /bin/bash /tmp/deb_under_systemd.sh --in-root
rc=$?
kill -9 "$init" 2>/dev/null
wait $outer 2>/dev/null
rmdir "$scratch" 2>/dev/null
exit $rc

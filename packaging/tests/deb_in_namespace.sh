#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package in a container-like root: an overlay of / in a
# private mount and PID namespace (fresh /run and /tmp, no systemd), so the machine itself is not
# touched and nothing started inside outlives the test.
#
#   deb_in_namespace.sh OLD.deb NEW.deb [BIN_DIR]
# BIN_DIR: the build's bin folder; its setup_window stands in for the viewer and the agent where those
# programs are not in the package. Exit 0 all checks passed, 1 a check failed, 77 skipped (not root,
# or the kernel refuses namespaces or overlays).
set -uo pipefail

if [ "${1:-}" = --in-root ]; then
  # ---- inside the chroot ----
  shift
  OLD=$1 NEW=$2 BIN=${3:-}
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
  unset KIVO_ROOT KIVO_SESSION
  failed=0
  check() {   # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
  }
  state() { kivosc query kivomonsv 2>&1; }
  pid_of_service() { state | sed -n 's/.*(pid \([0-9]*\)).*/\1/p'; }
  regvalue() { "${KIVOREG:-kivoreg}" query 'HKLM\Software\QEV\KIVOViewer' /v "$1" 2>/dev/null | awk -v n="$1" '$1==n {print $3}'; }
  wait_for() { local i; for i in $(seq 1 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
  installed() { dpkg-query -W -f='${Status}' kivoviewer 2>/dev/null | grep -q 'install ok installed'; }
  # A stand-in window of the viewer or agent class, when the real program is not packaged.
  start_window() {
    local cls=$1 out=/tmp/window-$2.out
    [ -n "$BIN" ] && [ -x "$BIN/setup_window" ] || return 0
    "$BIN/setup_window" "$cls" >"$out" 2>&1 &
    wait_for grep -q READY "$out"
  }
  window_closed() { [ -z "$BIN" ] || { grep -q CLOSE "/tmp/window-$1.out" && grep -q GOODBYE "/tmp/window-$1.out"; }; }
  no_service_process() { ! pgrep -x kivomonsv; }
  history_kept() {
    grep -q history /var/lib/QEV/KIVOViewer/KIVOLogRaw20261214.csv &&
      grep -q history /var/lib/QEV/KIVOViewer/2026/KivoLogDaily20261214.csv
  }

  # Nothing of an earlier installation in this root.
  rm -rf /opt/KIVOViewer /opt/Rapton /var/lib/kivo /var/lib/QEV /etc/systemd/system/kivomonsv.service
  dpkg --purge kivoviewer >/dev/null 2>&1

  echo "== refused without the power-mode tool"
  out=$(dpkg -i "$OLD" 2>&1)
  check "dpkg -i fails" test $? -ne 0
  check "the preinst says why" grep -q "installation refused (1603)" <<<"$out"
  check "not installed" bash -c '! dpkg-query -W -f="\${Status}" kivoviewer 2>/dev/null | grep -q "install ok installed"'
  check "nothing unpacked" test ! -e /opt/KIVOViewer/kivomonsv

  echo "== install"
  mkdir -p /opt/Rapton && : >/opt/Rapton/Rapton.exe
  out=$(dpkg -i "$OLD" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "service running" grep -q ": RUNNING" <<<"$(state)"
  check "defaults imported" test "$(regvalue ReductionWatt)" = 0xbb8
  check "packaged unit in place" test -f /lib/systemd/system/kivomonsv.service
  check "unit runs the installed program" grep -q '^ExecStart="/opt/KIVOViewer/kivomonsv"$' /lib/systemd/system/kivomonsv.service
  check "no second unit in /etc" test ! -e /etc/systemd/system/kivomonsv.service
  check "desktop entry" test -f /usr/share/applications/kivoviewer.desktop
  check "autostart entry" test -f /etc/xdg/autostart/kivoviewerd.desktop
  check "icon" test -f /usr/share/icons/hicolor/scalable/apps/kivoviewer.svg
  check "desktop-file-validate clean" test -z "$(desktop-file-validate /usr/share/applications/kivoviewer.desktop /etc/xdg/autostart/kivoviewerd.desktop 2>&1)"
  nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  check "users may write the power-mode tool's key" nobody /opt/KIVOViewer/kivoreg add 'HKLM\Software\QEV\Rapton\PowerSettings' /v Probe /t REG_DWORD /d 1 /f
  check "users may not write the viewer's settings" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups /opt/KIVOViewer/kivoreg add 'HKLM\\Software\\QEV\\KIVOViewer' /v Function /t REG_DWORD /d 0 /f"
  check "tools on the PATH" bash -c 'command -v kivosc && command -v kivoreg && command -v kivolog'
  check "RUNPATH relative to \$ORIGIN" bash -c 'readelf -d /opt/KIVOViewer/kivomonsv | grep -q "RUNPATH.*\[\$ORIGIN\]"'
  # History as the service's log store leaves it (whatever it has written by now stays too).
  mkdir -p /var/lib/QEV/KIVOViewer/2026
  printf 'history\r\n' >/var/lib/QEV/KIVOViewer/KIVOLogRaw20261214.csv
  printf 'history\r\n' >/var/lib/QEV/KIVOViewer/2026/KivoLogDaily20261214.csv
  viewer=
  if [ -x /opt/KIVOViewer/kivoviewer ]; then
    # The viewer itself, started as the desktop would (offscreen); the upgrade must close it.
    cmd=$(sed -n 's/^Exec=//p' /usr/share/applications/kivoviewer.desktop)
    QT_QPA_PLATFORM=offscreen $cmd >/tmp/viewer.out 2>&1 &
    viewer=$!
    sleep 3
    check "the desktop entry's command starts the viewer" kill -0 $viewer
    [ $failed -eq 0 ] || cat /tmp/viewer.out
  fi

  echo "== upgrade"
  kivoreg add 'HKLM\Software\QEV\KIVOViewer' /v ReductionWatt /t REG_DWORD /d 1234 /f >/dev/null
  kivoreg delete 'HKLM\Software\QEV\KIVOViewer' /v DelayTime /f >/dev/null
  before=$(pid_of_service)
  history=$(ls -R /var/lib/QEV/KIVOViewer)
  start_window KIVOViewerTool_AP_Class viewer1
  start_window KIVOViewerTool_MW_Class agent1
  out=$(dpkg -i "$NEW" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i of the newer build succeeds" test $rc -eq 0
  check "version upgraded" test "$(dpkg-query -W -f='${Version}' kivoviewer)" = "$(dpkg-deb -f "$NEW" Version)"
  check "service running again" grep -q ": RUNNING" <<<"$(state)"
  after=$(pid_of_service)
  check "service was stopped and started (pid $before -> $after)" test -n "$after" -a "$before" != "$after"
  check "old service process gone" bash -c "! kill -0 $before"
  check "setting kept" test "$(regvalue ReductionWatt)" = 0x4d2
  check "absent default filled in" test "$(regvalue DelayTime)" = 0x0
  check "history kept" test "$(ls -R /var/lib/QEV/KIVOViewer)" = "$history"
  check "viewer closed" window_closed viewer1
  if [ -n "$viewer" ]; then
    gone() { [ ! -e /proc/$viewer ] || grep -q ') Z' /proc/$viewer/stat; }
    check "the real viewer closed" wait_for gone
  fi
  check "agent closed" window_closed agent1

  echo "== remove"
  start_window KIVOViewerTool_AP_Class viewer2
  start_window KIVOViewerTool_MW_Class agent2
  out=$(dpkg -r kivoviewer 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -r succeeds" test $rc -eq 0
  [ -z "$BIN" ] || check "service entry gone" bash -c "$BIN/kivosc query kivomonsv 2>&1 | grep -q 1060"
  check "nothing running" no_service_process
  check "unit gone" test ! -e /lib/systemd/system/kivomonsv.service
  check "links gone" bash -c '! command -v kivosc'
  check "desktop and autostart entries gone" test ! -e /usr/share/applications/kivoviewer.desktop -a ! -e /etc/xdg/autostart/kivoviewerd.desktop
  check "viewer closed" window_closed viewer2
  check "agent closed" window_closed agent2
  check "history kept" history_kept
  if [ -n "$BIN" ]; then
    KIVOREG=$BIN/kivoreg
    check "settings kept until purge" test "$(regvalue ReductionWatt)" = 0x4d2
  fi

  echo "== purge"
  out=$(dpkg -P kivoviewer 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -P succeeds" test $rc -eq 0
  [ -z "$BIN" ] || check "settings gone" bash -c "! $BIN/kivoreg query 'HKLM\\Software\\QEV\\KIVOViewer'"
  check "history kept" history_kept
  check "nothing running" no_service_process
  exit $failed
fi

if [ "${1:-}" = --in-namespace ]; then
  # ---- inside the namespaces, before the chroot ----
  shift
  OLD=$1 NEW=$2 BIN=$3 SELF=$4 scratch=$5
  mount -t tmpfs tmpfs "$scratch" || { echo "SKIP: cannot mount a tmpfs in a private namespace"; exit 77; }
  mkdir "$scratch"/upper "$scratch"/work "$scratch"/root
  if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"; then
    echo "SKIP: the kernel refuses an overlay of /"; exit 77
  fi
  r=$scratch/root
  mount -t proc proc "$r/proc"
  mount --rbind /dev "$r/dev"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs tmpfs "$r/tmp"
  # The build's programs (stand-in windows, kivosc) must stay reachable in the root, also when the build
  # itself lives below /tmp, which the fresh tmpfs above hides.
  if [ -n "$BIN" ]; then
    b=$(dirname "$BIN")
    mkdir -p "$r$b" && mount --bind "$b" "$r$b"
  fi
  cp "$OLD" "$r/tmp/old.deb" && cp "$NEW" "$r/tmp/new.deb" && cp "$SELF" "$r/tmp/deb_in_namespace.sh"
  chroot "$r" /bin/bash /tmp/deb_in_namespace.sh --in-root /tmp/old.deb /tmp/new.deb "$BIN"
  exit $?
fi

# ---- outside ----
OLD=$(realpath "$1") NEW=$(realpath "$2") BIN=${3:+$(realpath "$3")}
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root for a private mount namespace"; exit 77; fi
if ! unshare --mount --pid --fork --propagation private true 2>/dev/null; then
  echo "SKIP: the kernel refuses private mount and PID namespaces"; exit 77
fi
# PID namespace: when its first process ends, everything started inside is killed. The scratch folder
# is only a mount point here (its tmpfs lives in the namespace).
scratch=$(mktemp -d /tmp/kivo-deb-ns.XXXXXX)
timeout -k 10 600 unshare --mount --pid --fork --propagation private \
  "$BASH" "$(realpath "$0")" --in-namespace "$OLD" "$NEW" "$BIN" "$(realpath "$0")" "$scratch"
rc=$?
rmdir "$scratch"
exit $rc

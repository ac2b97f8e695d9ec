#!/usr/bin/env bash
# Installs, upgrades, removes and purges the packages in a container-like root: an overlay of / in a
# private mount and PID namespace (fresh /run and /tmp, no systemd), so the machine itself is not
# touched and nothing started inside outlives the test.
#
#   deb_in_namespace.sh OLD_DIR NEW_DIR [BIN_DIR]
# OLD_DIR, NEW_DIR: two builds' packages, each folder holding kivoviewer-daemon_*.deb and kivoviewer_*.deb.
# BIN_DIR: the build's bin folder; its setup_window stands in for the viewer and the agent where those
# programs are not in the package. Exit 0 all checks passed, 1 a check failed, 77 skipped (not root,
# or the kernel refuses namespaces or overlays).
set -uo pipefail

if [ "${1:-}" = --in-root ]; then
  # ---- inside the chroot ----
  shift
  OLD=$1 NEW=$2 BIN=${3:-}
  OLD_D=$(ls $OLD/kivoviewer-daemon_*.deb) OLD_V=$(ls $OLD/kivoviewer_*.deb)
  NEW_D=$(ls $NEW/kivoviewer-daemon_*.deb) NEW_V=$(ls $NEW/kivoviewer_*.deb)
  export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive
  unset KIVO_ROOT KIVO_SESSION
  failed=0
  check() {   # check DESCRIPTION COMMAND...
    local what=$1; shift
    if "$@" >/dev/null 2>&1; then echo "ok   $what"; else echo "FAIL $what"; failed=1; fi
  }
  state() { kivosc query kivomonsv 2>&1; }
  running() { grep -q ": RUNNING" <<<"$(state)"; }
  pid_of_service() { state | sed -n 's/.*(pid \([0-9]*\)).*/\1/p'; }
  regvalue() { "${KIVOREG:-kivoreg}" query 'HKLM\Software\QEV\KIVOViewer' /v "$1" 2>/dev/null | awk -v n="$1" '$1==n {print $3}'; }
  wait_for() { local i; for i in $(seq 1 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
  debconf_answer() { echo "get $1" | debconf-communicate 2>/dev/null | cut -d' ' -f2-; }
  preseed() { echo "kivoviewer-daemon $1 boolean $2" | debconf-set-selections; }
  installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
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
  AUTOSTART=/etc/xdg/autostart/kivoviewerd.desktop
  WANTS=/etc/systemd/system/multi-user.target.wants/kivomonsv.service

  # Nothing of an earlier installation in this root; no power-mode tool, no answer given yet.
  dpkg --purge kivoviewer kivoviewer-daemon >/dev/null 2>&1
  rm -rf /opt/Rapton /var/lib/kivo /var/lib/QEV /var/lib/kivoviewer /etc/default/kivoviewer
  echo "purge kivoviewer" | debconf-communicate >/dev/null 2>&1

  echo "== refused: no power-mode tool and no answer"
  out=$(dpkg -i "$OLD_D" 2>&1 >/dev/null)
  check "dpkg -i fails" test $? -ne 0
  check "standard error says why, in English" grep -q "installation refused: the Kivo mode setting tool" <<<"$out"
  check "... and in Japanese" grep -q "インストールを中止しました" <<<"$out"
  check "... and how to answer ahead" grep -q "kivoviewer/nokivomode boolean true" <<<"$out"
  neither_installed() { ! installed kivoviewer-daemon && ! installed kivoviewer; }
  check "neither package installed" neither_installed
  check "nothing unpacked" test ! -e /usr/lib/kivoviewer/kivomonsv

  echo "== unattended install of the daemon package alone (a headless machine), answer preseeded"
  echo "   (policy-rc.d forbids starting services)"
  check "the daemon package needs no GUI library" bash -c "! dpkg-deb -f $OLD_D Depends | grep -qi 'qt\|libx11\|libgl'"
  check "the viewer package depends on the daemon package of its version" \
    grep -q "kivoviewer-daemon (= $(dpkg-deb -f "$OLD_D" Version))" <<<"$(dpkg-deb -f "$OLD_V" Depends)"
  preseed kivoviewer/nokivomode true
  out=$(dpkg -i "$OLD_D" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "no viewer, no agent" test ! -e /usr/lib/kivoviewer/kivoviewer -a ! -e /usr/lib/kivoviewer/kivoviewerd -a ! -e $AUTOSTART
  check "registered, not started" grep -q ": STOPPED" <<<"$(state)"
  rm -f /usr/sbin/policy-rc.d
  check "the README's kivomonsv /START starts it" kivomonsv /START
  check "service running" running
  check "kivomonsv in /usr/sbin" test -L /usr/sbin/kivomonsv -a -x /usr/sbin/kivomonsv
  check "tools on the PATH" bash -c 'for p in kivosc kivoreg kivolog kivopowercfg kivoexporter; do [ "$(command -v $p)" = /usr/bin/$p ] || exit 1; done'
  check "programs and libraries in /usr/lib/kivoviewer" test -x /usr/lib/kivoviewer/kivomonsv -a -f /usr/lib/kivoviewer/libkivoplatform.so
  check "RUNPATH relative to \$ORIGIN" bash -c 'readelf -d /usr/lib/kivoviewer/kivomonsv | grep -q "RUNPATH.*\[\$ORIGIN\]"'
  check "defaults imported" test "$(regvalue ReductionWatt)" = 0xbb8
  check "copyright and changelog" test -f /usr/share/doc/kivoviewer-daemon/copyright -a -f /usr/share/doc/kivoviewer-daemon/changelog.Debian.gz
  check "manual pages" test -f /usr/share/man/man8/kivomonsv.8.gz -a -f /usr/share/man/man1/kivosc.1.gz
  check "packaged unit in place" grep -q '^ExecStart="/usr/sbin/kivomonsv"$' /lib/systemd/system/kivomonsv.service
  check "unit enabled through deb-systemd-helper" test "$(readlink $WANTS)" = /lib/systemd/system/kivomonsv.service
  check "no unit written to /etc" test ! -e /etc/systemd/system/kivomonsv.service
  check "kivolog live shows a reading without the viewer" bash -c 'timeout 15 kivolog live 2>/dev/null | grep -m1 -q " W  plan "'
  check "exporter unit in place, not enabled" bash -c 'grep -q "^ExecStart=\"/usr/bin/kivoexporter\" " /lib/systemd/system/kivoexporter.service && grep -q "^DynamicUser=yes$" /lib/systemd/system/kivoexporter.service && ! ls /etc/systemd/system/*/kivoexporter.service 2>/dev/null'
  check "exporter examples" test -f /usr/share/doc/kivoviewer-daemon/examples/kivo-scrape.yml -a -f /usr/share/doc/kivoviewer-daemon/examples/kivo-dashboard.json

  echo "== the viewer package on top"
  out=$(dpkg -i "$OLD_V" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "viewer and agent in /usr/lib/kivoviewer" test -x /usr/lib/kivoviewer/kivoviewer -a -x /usr/lib/kivoviewer/kivoviewerd
  check "kivoviewer on the PATH, with its manual page" test "$(command -v kivoviewer)" = /usr/bin/kivoviewer -a -f /usr/share/man/man1/kivoviewer.1.gz
  check "its copyright and changelog" test -f /usr/share/doc/kivoviewer/copyright -a -f /usr/share/doc/kivoviewer/changelog.Debian.gz
  check "the service kept running" running
  check "the autostart entry is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' kivoviewer | grep -q $AUTOSTART"
  check "desktop-file-validate clean" test -z "$(desktop-file-validate /usr/share/applications/kivoviewer.desktop $AUTOSTART 2>&1)"
  nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  check "users may write the power-mode tool's key" nobody kivoreg add 'HKLM\Software\QEV\Rapton\PowerSettings' /v Probe /t REG_DWORD /d 1 /f
  check "users may not write the viewer's settings" bash -c "! setpriv --reuid=65534 --regid=65534 --clear-groups kivoreg add 'HKLM\\Software\\QEV\\KIVOViewer' /v Function /t REG_DWORD /d 0 /f"

  echo "== use"
  check "kivolog live shows a reading" bash -c 'timeout 15 kivolog live 2>/dev/null | grep -m1 -q " W  plan "'
  check "the service records history" wait_for bash -c 'ls /var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv'
  # History as the service's log store leaves it (whatever it has written by now stays too).
  mkdir -p /var/lib/QEV/KIVOViewer/2026
  printf 'history\r\n' >/var/lib/QEV/KIVOViewer/KIVOLogRaw20261214.csv
  printf 'history\r\n' >/var/lib/QEV/KIVOViewer/2026/KivoLogDaily20261214.csv
  viewer=
  if [ -x /usr/lib/kivoviewer/kivoviewer ]; then
    # The viewer itself, started as the desktop would (offscreen); the upgrade must close it.
    cmd=$(sed -n 's/^Exec=//p' /usr/share/applications/kivoviewer.desktop)
    QT_QPA_PLATFORM=offscreen $cmd >/tmp/viewer.out 2>&1 &
    viewer=$!
    sleep 3
    check "the desktop entry's command starts the viewer" kill -0 $viewer
    [ $failed -eq 0 ] || cat /tmp/viewer.out
  fi

  echo "== the service inside the unit's sandbox, as far as it applies without systemd"
  # What systemd would set up from the unit: a read-only file system but for the state and runtime
  # folders (ProtectSystem=strict), empty /home and /root (ProtectHome), a private /tmp (PrivateTmp),
  # no capabilities (CapabilityBoundingSet=), no new privileges. Not applied here: the system-call
  # filter, the address families, the device policy.
  kivomonsv /STOP >/dev/null 2>&1
  raw_lines() { cat /var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv 2>/dev/null | wc -l; }
  lines_before=$(raw_lines)
  unshare --mount --propagation private bash -c '
    set -e
    unit=/lib/systemd/system/kivomonsv.service
    for d in $(sed -n "s/^StateDirectory=//p" $unit); do mkdir -p /var/lib/$d; mount --bind /var/lib/$d /var/lib/$d; done
    for d in $(sed -n "s/^RuntimeDirectory=//p" $unit); do mkdir -p /run/$d; mount --bind /run/$d /run/$d; done
    mount -o remount,bind,ro /
    mount -o remount,bind,ro /run
    mount -t tmpfs -o ro tmpfs /home
    mount -t tmpfs -o ro tmpfs /root
    mount -t tmpfs tmpfs /tmp
    mount -t tmpfs tmpfs /var/tmp
    exec setpriv --bounding-set=-all --inh-caps=-all --no-new-privs env KIVO_SVC_NAME=kivomonsv /usr/sbin/kivomonsv
  ' >/tmp/sandboxed.out 2>&1 &
  sandboxed=$!
  check "it runs" wait_for running
  check "it serves its pipes (kivolog live)" bash -c 'timeout 15 kivolog live 2>/dev/null | grep -m1 -q " W  plan "'
  check "it records" wait_for bash -c "[ \$(cat /var/lib/QEV/KIVOViewer/KIVOLogRaw*.csv | wc -l) -gt $lines_before ]"
  check "it stops when asked" kivomonsv /STOP
  check "... and ends" wait_for bash -c "! kill -0 $sandboxed"
  [ $failed -eq 0 ] || cat /tmp/sandboxed.out
  kivomonsv /START >/dev/null

  echo "== upgrade, service running, settings and the autostart entry changed by the admin"
  kivoreg add 'HKLM\Software\QEV\KIVOViewer' /v ReductionWatt /t REG_DWORD /d 1234 /f >/dev/null
  kivoreg delete 'HKLM\Software\QEV\KIVOViewer' /v DelayTime /f >/dev/null
  echo "X-Admin-Changed=true" >>$AUTOSTART
  before=$(pid_of_service)
  history=$(ls -R /var/lib/QEV/KIVOViewer)
  # A message socket as a crashed process leaves it.
  true & deadpid=$!; wait $deadpid
  mkdir -p /run/kivo/win && : >/run/kivo/win/p$deadpid
  start_window KIVOViewerTool_AP_Class viewer1
  start_window KIVOViewerTool_MW_Class agent1
  out=$(dpkg -i "$NEW_D" "$NEW_V" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i of the newer build succeeds" test $rc -eq 0
  check "versions upgraded" test "$(dpkg-query -W -f='${Version}' kivoviewer-daemon) $(dpkg-query -W -f='${Version}' kivoviewer)" = "$(dpkg-deb -f "$NEW_D" Version) $(dpkg-deb -f "$NEW_V" Version)"
  check "service running again" running
  after=$(pid_of_service)
  check "service was stopped and started (pid $before -> $after)" test -n "$after" -a "$before" != "$after"
  check "old service process gone" bash -c "! kill -0 $before"
  check "setting kept" test "$(regvalue ReductionWatt)" = 0x4d2
  check "absent default filled in" test "$(regvalue DelayTime)" = 0x0
  check "changed conffile kept" grep -q X-Admin-Changed $AUTOSTART
  check "a dead process's socket removed by the service" test ! -e /run/kivo/win/p$deadpid
  check "history kept" test "$(ls -R /var/lib/QEV/KIVOViewer)" = "$history"
  check "viewer closed" window_closed viewer1
  if [ -n "$viewer" ]; then
    gone() { [ ! -e /proc/$viewer ] || grep -q ') Z' /proc/$viewer/stat; }
    check "the real viewer closed" wait_for gone
  fi
  check "agent closed" window_closed agent1

  echo "== upgrade, service stopped by the admin"
  kivomonsv /STOP >/dev/null 2>&1
  out=$(dpkg -i "$NEW_D" "$NEW_V" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "the service stays stopped" grep -q ": STOPPED" <<<"$(state)"
  check "kivosc query says so with a non-zero status" bash -c '! kivosc query kivomonsv'
  kivomonsv /START >/dev/null

  echo "== remove the viewer package: the service goes on"
  start_window KIVOViewerTool_AP_Class viewer2
  start_window KIVOViewerTool_MW_Class agent2
  before=$(pid_of_service)
  out=$(dpkg -r kivoviewer 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -r kivoviewer succeeds" test $rc -eq 0
  check "viewer closed" window_closed viewer2
  check "agent closed" window_closed agent2
  check "viewer and agent gone" test ! -e /usr/lib/kivoviewer/kivoviewer -a ! -e /usr/lib/kivoviewer/kivoviewerd -a ! -e /usr/bin/kivoviewer
  check "the same service process still running" test "$(pid_of_service)" = "$before"
  check "changed conffile kept" grep -q X-Admin-Changed $AUTOSTART

  echo "== remove the daemon package"
  out=$(dpkg -r kivoviewer-daemon 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -r kivoviewer-daemon succeeds" test $rc -eq 0
  [ -z "$BIN" ] || check "service entry gone" bash -c "$BIN/kivosc query kivomonsv 2>&1 | grep -q 1060"
  check "nothing running" no_service_process
  check "programs gone" test ! -e /usr/lib/kivoviewer -a ! -e /usr/sbin/kivomonsv
  check "links gone" bash -c '! command -v kivosc'
  check "unit masked" test "$(readlink /etc/systemd/system/kivomonsv.service)" = /dev/null
  check "history kept" history_kept
  check "settings kept" bash -c "iconv -f UTF-16 -t UTF-8 /var/lib/kivoviewer/settings.reg | grep -q '\"ReductionWatt\"=dword:000004d2'"
  check "changed conffile kept" grep -q X-Admin-Changed $AUTOSTART

  echo "== install again"
  out=$(dpkg -i "$NEW_D" "$NEW_V" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "service running" running
  check "settings back" test "$(regvalue ReductionWatt)" = 0x4d2
  check "unit unmasked and enabled" test ! -e /etc/systemd/system/kivomonsv.service -a -L $WANTS

  echo "== purge (history question not answered: kept)"
  out=$(dpkg -P kivoviewer kivoviewer-daemon 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -P succeeds" test $rc -eq 0
  check "nothing running" no_service_process
  [ -z "$BIN" ] || check "settings gone" bash -c "! $BIN/kivoreg query 'HKLM\\Software\\QEV\\KIVOViewer'"
  check "kept settings gone" test ! -e /var/lib/kivoviewer
  check "conffile gone" test ! -e $AUTOSTART
  check "runtime objects gone" test ! -e /run/kivo
  check "unit links gone" test ! -e $WANTS -a ! -L /etc/systemd/system/kivomonsv.service
  check "history kept" history_kept
  check "the admin's answer kept" test "$(debconf_answer kivoviewer/nokivomode)" = true

  echo "== install answered in /etc/default/kivoviewer, purge answered: delete the history"
  preseed kivoviewer/nokivomode false
  echo NOKIVOMODE=1 >/etc/default/kivoviewer
  out=$(dpkg -i "$NEW_D" 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -i succeeds" test $rc -eq 0
  check "service running" running
  preseed kivoviewer/purge-history true
  out=$(dpkg -P kivoviewer-daemon 2>&1); rc=$?
  [ $rc -eq 0 ] || echo "$out"
  check "dpkg -P succeeds" test $rc -eq 0
  check "history deleted" test ! -e /var/lib/QEV/KIVOViewer
  check "the admin's file kept" grep -q NOKIVOMODE=1 /etc/default/kivoviewer
  check "the question is asked anew next time" test "$(debconf_answer kivoviewer/purge-history)" = false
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
  mkdir "$r/tmp/old" "$r/tmp/new"
  cp "$OLD"/*.deb "$r/tmp/old/" && cp "$NEW"/*.deb "$r/tmp/new/" && cp "$SELF" "$r/tmp/deb_in_namespace.sh"
  chroot "$r" /bin/bash /tmp/deb_in_namespace.sh --in-root /tmp/old /tmp/new "$BIN"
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

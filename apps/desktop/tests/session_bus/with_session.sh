#!/bin/sh
# Runs a test program in a private home folder with a session bus set up for it alone:
#   keyring            an unlocked keyring daemon on the current (private) session bus
#   keyring-empty      a keyring daemon with no keyring at all (no default collection)
#   private-bus        a private session bus on which nothing can be started (no credential store)
#   no-bus             no session bus at all
set -eu
mode=$1
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
unset DISPLAY WAYLAND_DISPLAY
# No desktop handlers: nothing the tests ask the system to open can start a program.
export XDG_DATA_DIRS="$home/share"
# The daemon can return before it owns its bus name; a test that asked then would have the bus
# start another one of its own, with the real home's keyrings. So the test starts once the name has
# an owner (waiting starts nothing).
wait_for_keyring() {
  gdbus wait --session --timeout 60 org.freedesktop.secrets
}
# Ends the keyring daemons of this session's bus when the test ends: one left behind would hold
# the test's output open after the bus is gone.
stop_keyrings() {
  for dir in /proc/[0-9]*; do
    name=
    { read -r name <"$dir/comm"; } 2>/dev/null || continue
    [ "$name" = gnome-keyring-d ] || continue
    if { tr '\0' '\n' <"$dir/environ"; } 2>/dev/null | grep -qxF "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"; then
      kill "${dir#/proc/}" 2>/dev/null || true
    fi
  done
}
case "$mode" in
  keyring)
    # With a login keyring created and unlocked.
    trap 'stop_keyrings; rm -rf "$home"' EXIT
    printf 'zephalt-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    wait_for_keyring
    "$@"
    ;;
  keyring-empty)
    trap 'stop_keyrings; rm -rf "$home"' EXIT
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
    wait_for_keyring
    "$@"
    ;;
  private-bus)
    cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$home/bus.conf" -- "$@"
    ;;
  no-bus)
    unset DBUS_SESSION_BUS_ADDRESS
    "$@"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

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
case "$mode" in
  keyring)
    # Returns once the daemon owns its bus name, with a login keyring created and unlocked.
    printf 'zephalt-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    "$@"
    ;;
  keyring-empty)
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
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

#!/usr/bin/env bash
# A throwaway Wine prefix for the Windows tests, made once per test run.
#
#   scripts/wineprefix.sh start DIR   remove what an earlier run left in DIR, make a new prefix there
#   scripts/wineprefix.sh stop DIR    end the Wine server of that prefix (and the programs it runs)
#
# Headless: winspool needs no display, so none is given. The prefix's printers are the queues of
# the CUPS_SERVER in the environment (the private cupsd of the test environment).
set -euo pipefail

[[ $# -eq 2 && ($1 == start || $1 == stop) ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
readonly action=$1 dir=$2
readonly kBootTimeout=120

wine_program() {
    local name=$1 candidate
    for candidate in "$(command -v "$name" 2>/dev/null || true)" "/usr/lib/wine/$name"; do
        [[ -n $candidate && -x $candidate ]] && { echo "$candidate"; return; }
    done
    echo "wineprefix: $name not found" >&2
    exit 1
}

export WINEPREFIX="$dir/prefix" WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
# No menu entries, file associations or desktop files of the throwaway prefix in the user's home.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
wineserver=$(wine_program wineserver)

case $action in
start)
    if [[ -d $WINEPREFIX ]]; then
        "$wineserver" -k 2>/dev/null || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$dir"
    wine64=$(wine_program wine64)
    timeout "$kBootTimeout" "$wine64" wineboot -i >"$dir/wineboot.log" 2>&1 ||
        { echo "wineprefix: wineboot failed:" >&2; tail -n 20 "$dir/wineboot.log" >&2; exit 1; }
    # Until wineboot's own processes are done, so that the tests find the prefix complete.
    timeout "$kBootTimeout" "$wineserver" -w
    ;;
stop)
    [[ -d $WINEPREFIX ]] && "$wineserver" -k 2>/dev/null || true
    ;;
esac

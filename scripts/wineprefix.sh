#!/usr/bin/env bash
# A throwaway Wine prefix for the Windows tests, made once per test run.
#
#   scripts/wineprefix.sh start DIR TESTENV   remove what an earlier run left in DIR, add the
#                                             Windows tests' queue to the test environment, make
#                                             a new prefix in DIR
#   scripts/wineprefix.sh stop DIR TESTENV    end the Wine server of that prefix (and the programs
#                                             it runs), delete the queue
#
# Headless: winspool needs no display, so none is given. The prefix's printers are the queues of
# the test environment's cupsd (scripts/testenv.sh), which Wine's winspool reads through libcups.
set -euo pipefail

[[ $# -eq 3 && ($1 == start || $1 == stop) ]] || { echo "usage: $0 start|stop DIR TESTENV" >&2; exit 2; }
readonly action=$1
dir=$(realpath -m "$2")
testenv=$(realpath -m "$3")
readonly dir testenv
readonly kBootTimeout=120
# A queue with a driver of its own (tests/windows/WinTestPrinter.ppd): trays, papers and a duplex
# default that the raw queues' generic driver does not have. PostScript reaches its capture as sent.
readonly kPpdQueue=vlpt-win-ppd
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly script_dir
export CUPS_SERVER="$testenv/cups/cups.sock"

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

remove_queue() {
    lpadmin -x "$kPpdQueue" 2>/dev/null || true
    /usr/bin/python3 "$script_dir/capture_server.py" ctl "$testenv" remove "$kPpdQueue" >/dev/null 2>&1 || true
}

case $action in
start)
    if [[ -d $WINEPREFIX ]]; then
        "$wineserver" -k 2>/dev/null || true
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$dir"
    remove_queue
    reply=$(/usr/bin/python3 "$script_dir/capture_server.py" ctl "$testenv" add "$kPpdQueue") ||
        { echo "wineprefix: capture server: $reply" >&2; exit 1; }
    port=${reply#ok }
    lpadmin -p "$kPpdQueue" -v "socket://127.0.0.1:$port" -P "$script_dir/../tests/windows/WinTestPrinter.ppd" -E \
        -o printer-is-shared=false -o printer-error-policy=abort-job 2>"$dir/lpadmin.err" ||
        { echo "wineprefix: lpadmin $kPpdQueue: $(cat "$dir/lpadmin.err")" >&2; exit 1; }
    wine64=$(wine_program wine64)
    boot() {
        local log="$dir/wineboot-$1.log"
        # One Wine server for the whole run, started here with its output in the log: a server
        # that a test's process started would keep that test's output open (and the test
        # running, for ctest) until it ends by itself. `stop` ends it.
        mkdir -p "$WINEPREFIX"
        "$wineserver" -p </dev/null >"$log" 2>&1
        timeout "$kBootTimeout" "$wine64" wineboot -i </dev/null >>"$log" 2>&1 ||
            { echo "wineprefix: wineboot failed:" >&2; tail -n 20 "$log" >&2; exit 1; }
    }
    # A second prefix for the tests without printers: its print server is a socket nobody serves.
    # Both are made at once.
    (
        export WINEPREFIX="$dir/prefix-none" CUPS_SERVER="$dir/no-cups.sock"
        if [[ -d $WINEPREFIX ]]; then
            "$wineserver" -k 2>/dev/null || true
            rm -rf "$WINEPREFIX"
        fi
        boot none
    ) &
    none=$!
    boot main
    wait "$none"
    ;;
stop)
    [[ -d $WINEPREFIX ]] && "$wineserver" -k 2>/dev/null || true
    [[ -d $dir/prefix-none ]] && WINEPREFIX="$dir/prefix-none" "$wineserver" -k 2>/dev/null || true
    remove_queue
    ;;
esac

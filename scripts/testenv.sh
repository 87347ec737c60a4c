#!/usr/bin/env bash
# Starts and stops the private test environment: a cupsd of its own, the capture server, SANE.
#
#   scripts/testenv.sh start DIR   stop what an earlier start left in DIR, then start afresh
#   scripts/testenv.sh stop DIR    end every process a start in DIR began; logs and captures stay
#
# Nothing outside DIR is used or changed: the machine's CUPS (running or not), its queues, trust
# stores and the caller's home folder are left alone. docs/testing.md describes the layout.
set -euo pipefail

readonly kStartTimeout=30   # seconds for each server to come up, and for each CUPS command
readonly kStopTimeout=10    # seconds between SIGTERM and SIGKILL
readonly kPython=/usr/bin/python3
readonly kCupsd=/usr/sbin/cupsd
readonly kCupsPdfPpd=/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd
readonly kRawQueues=(vlpt-raw vlpt-raw2 vlpt-pdf)
readonly kDriverQueue=vlpt-cupspdf
readonly kDefaultQueue=vlpt-raw
script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly script_dir

die() {
    echo "testenv: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 start|stop DIR" >&2
    exit 2
}

# Process bookkeeping ---------------------------------------------------------------------------

# The start time of a live (not zombie) process, empty when it is gone.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }   # the fields after "pid (comm) "
    read -r -a fields <<<"$stat"
    [[ ${fields[0]} == Z ]] && return 0
    echo "${fields[19]}"
}

alive() {
    [[ -n $(start_time "$1") ]]
}

# Every descendant of the given processes, as "pid:starttime" words.
descendants() {
    local pid
    ps -e -o pid= -o ppid= | awk -v roots="$*" '
        { parent[$1] = $2 }
        END {
            n = split(roots, todo, " ")
            for (i = 1; i <= n; i++) seen[todo[i]] = 1
            do {
                grew = 0
                for (p in parent)
                    if (!(p in seen) && (parent[p] in seen)) { seen[p] = 1; print p; grew = 1 }
            } while (grew)
        }' | while read -r pid; do
        echo "$pid:$(start_time "$pid")"
    done
}

# Sends SIGTERM to the processes given as "pid:starttime", waits, then SIGKILLs the rest.
end_processes() {
    local entry pid started deadline
    local -a pending=()
    for entry in "$@"; do
        pid=${entry%%:*}
        started=${entry#*:}
        [[ -n $started && $(start_time "$pid") == "$started" ]] || continue
        kill -TERM "$pid" 2>/dev/null || true
        pending+=("$entry")
    done
    deadline=$((SECONDS + kStopTimeout))
    for entry in "${pending[@]}"; do
        pid=${entry%%:*}
        started=${entry#*:}
        while [[ $(start_time "$pid") == "$started" ]]; do
            if ((SECONDS >= deadline)); then
                kill -KILL "$pid" 2>/dev/null || true
                sleep 0.1
                break
            fi
            sleep 0.1
        done
    done
}

# A process of this environment: its command line names DIR (guards against a reused pid).
ours() {
    local pid=$1 cmdline
    cmdline=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline") || return 1
    grep -qxF -e "$dir/cups/bin/cupsd" -e "$dir" <<<"$cmdline"
}

# The servers of this DIR: from their pid files, and by their exact command lines in case a pid
# file was lost (a killed start, a deleted folder).
our_servers() {
    local pidfile pid
    for pidfile in "$dir"/run/*.pid; do
        [[ -f $pidfile ]] || continue
        pid=$(<"$pidfile")
        [[ $pid =~ ^[0-9]+$ ]] && alive "$pid" && ours "$pid" && echo "$pid"
    done
    ps -e -o pid= -o args= | awk -v cupsd="$dir/cups/bin/cupsd " \
        -v capture="$kPython $script_dir/capture_server.py serve $dir " '
        { pid = $1; sub(/^ *[0-9]+ /, "") }
        index($0 " ", cupsd) == 1 || index($0 " ", capture) == 1 { print pid }'
}

stop() {
    local pid
    local -a servers=() entries=()
    mapfile -t servers < <(our_servers | sort -u)
    # cupsd ends its filters and backends itself; collect them first in case it has to be killed.
    for pid in "${servers[@]}"; do
        alive "$pid" && entries+=("$pid:$(start_time "$pid")")
    done
    ((${#servers[@]} == 0)) || mapfile -t -O "${#entries[@]}" entries < <(descendants "${servers[@]}")
    ((${#entries[@]} == 0)) || end_processes "${entries[@]}"
    rm -f "$dir"/run/*.pid "$dir/run/ready" "$dir/capture/ready" "$dir/capture/control.sock"
}

# Start -----------------------------------------------------------------------------------------

wait_for() {
    local what=$1
    shift
    local deadline=$((SECONDS + kStartTimeout))
    until "$@" >/dev/null 2>&1; do
        ((SECONDS < deadline)) || fail "$what did not come up within ${kStartTimeout}s"
        sleep 0.1
    done
}

fail() {
    echo "testenv: $*" >&2
    for log in "$dir/capture/server.log" "$dir/cups/log/cupsd.out" "$dir/cups/log/error_log"; do
        [[ -s $log ]] || continue
        echo "--- last lines of $log" >&2
        tail -n 20 "$log" >&2
    done
    stop
    exit 1
}

# CUPS commands talk only to the private server, never read the caller's ~/.cups.
cups_cmd() {
    env -u LPDEST -u PRINTER HOME="$dir/home" CUPS_SERVER="$dir/cups/cups.sock" LC_ALL=C \
        timeout "$kStartTimeout" "$@"
}

write_cups_config() {
    local cups=$dir/cups
    cat >"$cups/etc/cups-files.conf" <<EOF
# Private cupsd of the test environment: every folder below $cups.
ServerRoot $cups/etc
ServerKeychain $cups/etc/ssl
ServerBin /usr/lib/cups
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
ErrorLog $cups/log/error_log
AccessLog $cups/log/access_log
PageLog $cups/log/page_log
Printcap $cups/etc/printcap
FileDevice No
CreateSelfSignedCerts No
EOF
    # Only the domain socket: its folder decides who may reach the server, and no port can clash
    # with the machine's cupsd or another environment.
    cat >"$cups/etc/cupsd.conf" <<EOF
Listen $cups/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
LogLevel debug
MaxLogSize 0
# A failing backend ends its job instead of stopping a queue that other tests share.
ErrorPolicy abort-job
# Keep every job's history for the tests' queries.
MaxJobs 0
PreserveJobHistory Yes
PreserveJobFiles No
<Policy default>
  JobPrivateAccess all
  JobPrivateValues none
  SubscriptionPrivateAccess all
  SubscriptionPrivateValues none
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    # No community name: the network backends ask the device nothing over SNMP. Their supply-level
    # query would wait some seconds per job for an answer that the capture server never gives.
    cat >"$cups/etc/snmp.conf" <<EOF
Community
EOF
}

write_sane_config() {
    mkdir -p "$dir/sane"
    echo test >"$dir/sane/dll.conf"
    cat >"$dir/sane/test.conf" <<EOF
# The SANE test backend's virtual scanners test:0 and test:1.
number_of_devices 2
mode Gray
depth 8
resolution 50.0
test-picture "Solid black"
EOF
}

# Starts a server in its own session, detached from the caller's terminal and pipes (ctest waits
# for the pipes of the tests it runs).
launch() {
    local name=$1 log=$2
    shift 2
    setsid "$@" </dev/null >"$log" 2>&1 &
    echo $! >"$dir/run/$name.pid"
}

cupsd_up() {
    [[ $(cups_cmd lpstat -r 2>/dev/null) == "scheduler is running" ]]
}

add_queue() {
    local name=$1 port
    shift
    port=$(cat "$dir/capture/$name/port" 2>/dev/null) || true
    [[ $port =~ ^[0-9]+$ ]] || fail "no capture port for $name"
    cups_cmd lpadmin -p "$name" -v "socket://127.0.0.1:$port" "$@" -E \
        -o printer-is-shared=false -o printer-error-policy=abort-job 2>"$dir/run/lpadmin.err" ||
        fail "lpadmin $name: $(cat "$dir/run/lpadmin.err")"
}

start() {
    local cups=$dir/cups
    stop
    rm -rf "$dir/cups" "$dir/capture" "$dir/sane" "$dir/run" "$dir/home"
    mkdir -p "$dir/run" "$dir/home" "$dir/capture" "$cups"
    chmod 0700 "$dir/run" "$dir/home" "$dir/capture"
    # sun_path holds 107 bytes and a NUL.
    ((${#cups} + 10 <= 107)) || die "$cups/cups.sock is too long for a socket path"

    if ((EUID == 0)); then
        # As root, cupsd runs backends and filters as lp, and they read the spool files: lp must
        # reach the folder, nobody else (the server would accept anything from its socket).
        getent group lp >/dev/null || die "the group lp is missing"
        chmod 0755 "$dir"
        chgrp lp "$cups"
        chmod 0750 "$cups"
        setpriv --reuid=lp --regid=lp --clear-groups test -x "$cups" ||
            die "the user lp cannot reach $cups: build in a folder all users may traverse"
    else
        chmod 0700 "$cups"
    fi
    mkdir -p "$cups/etc/ssl" "$cups/spool/tmp" "$cups/cache" "$cups/state" "$cups/log" \
        "$cups/bin"
    write_cups_config
    write_sane_config
    # A copy of cupsd: a confinement profile bound to the system cupsd's path (AppArmor) would
    # keep it out of this folder.
    cp "$kCupsd" "$cups/bin/cupsd"

    launch capture "$dir/capture/server.log" env HOME="$dir/home" \
        "$kPython" "$script_dir/capture_server.py" serve "$dir" \
        "${kRawQueues[@]}" "$kDriverQueue"
    wait_for "the capture server" test -s "$dir/capture/ready"

    # No session bus or service manager for it: nothing registers with the machine's colord,
    # avahi or systemd.
    launch cupsd "$cups/log/cupsd.out" \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C \
        DBUS_SYSTEM_BUS_ADDRESS="unix:path=$cups/no-dbus" \
        "$cups/bin/cupsd" -f -c "$cups/etc/cupsd.conf" -s "$cups/etc/cups-files.conf"
    wait_for "cupsd" cupsd_up

    local queue
    for queue in "${kRawQueues[@]}"; do
        # Raw queues are deprecated in CUPS 2.4 but work; lpadmin warns on stderr.
        add_queue "$queue" -m raw -D "Vellumport test queue $queue"
    done
    # cups-pdf itself cannot be made private (its configuration is always read from /etc/cups
    # and its output goes to the job owner's home folder); its driver with the capture server as
    # device keeps the real PPD and filter chain.
    add_queue "$kDriverQueue" -P "$kCupsPdfPpd" -D "Vellumport test queue $kDriverQueue"
    cups_cmd lpadmin -d "$kDefaultQueue" || fail "lpadmin -d $kDefaultQueue"

    local listing
    listing=$(cups_cmd lpstat -p -d) || fail "lpstat -p -d"
    for queue in "${kRawQueues[@]}" "$kDriverQueue"; do
        grep -q "^printer $queue is idle" <<<"$listing" || fail "queue $queue is not ready"
    done
    grep -qx "system default destination: $kDefaultQueue" <<<"$listing" ||
        fail "$kDefaultQueue is not the default destination"
    echo "$listing" >"$dir/run/ready"
}

(($# == 2)) || usage
[[ -n $2 ]] || usage
mkdir -p "$2"
dir=$(cd "$2" && pwd -P)
readonly dir
case $1 in
start) start ;;
stop) stop ;;
*) usage ;;
esac

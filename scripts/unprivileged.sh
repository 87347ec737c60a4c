#!/usr/bin/env bash
# Runs a command as the user nobody (no groups, no capabilities), for the tests' unprivileged pass.
# FOLDER (made for nobody, private to it) holds its home folder; the rest of the environment is kept.
# Usage (as root): scripts/unprivileged.sh FOLDER COMMAND [ARGUMENT...]
set -euo pipefail

(($# >= 2)) || { echo "usage: $0 FOLDER COMMAND [ARGUMENT...]" >&2; exit 2; }
((EUID == 0)) || { echo "$0: only root can run a command as another user" >&2; exit 2; }
folder=$1
shift

# Parallel tests make the same folders: install -d accepts one that already exists.
install -d -o nobody -g nogroup -m 0700 "$folder" "$folder/home"
# nobody must reach the program and its test data.
setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$1" ||
    { echo "$0: the user nobody cannot run $1: build in a folder all users may traverse" >&2; exit 2; }
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all --bounding-set=-all \
    env HOME="$folder/home" "$@"

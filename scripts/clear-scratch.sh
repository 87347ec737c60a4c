#!/usr/bin/env bash
# Removes the tests' scratch folder, first clearing the immutable attribute that a test which
# crashed may have left on a read-only folder inside it.
# Usage: scripts/clear-scratch.sh FOLDER
set -euo pipefail

folder=${1:?usage: $0 FOLDER}
[[ -e "$folder" ]] || exit 0
if ((EUID == 0)); then
    chattr -R -i "$folder" 2>/dev/null || true
fi
chmod -R u+rwx "$folder" 2>/dev/null || true
rm -rf "$folder"

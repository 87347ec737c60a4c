#!/usr/bin/env bash
# Takes the screenshots of the tray menu, the About window, the permission prompt and the site
# manager (PNG files, by default into docs/) on Xvfb, with openbox as window manager and trayer as
# tray host. The test suite runs it too, with a folder of the build as output.
# Usage: scripts/screenshots.sh [build folder, default build] [output folder, default docs]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
out_dir=$(realpath -m "${2:-docs}")
mkdir -p "$out_dir"
tool="$build_dir/tests/test_shellui"
[[ -x "$tool" ]] || { echo "build first: $tool is missing" >&2; exit 1; }

# The windows ask for a close button only; openbox shows every title-bar button regardless of
# such hints, so its title layout is set to what a hint-honouring window manager shows.
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
cat > "$config/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><name>Clearlooks</name><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML

# openbox and the windows keep their caches and settings in a home folder of the run's own.
mkdir -p "$config/home"
HOME="$config/home" XDG_CONFIG_HOME="$config/home/.config" XDG_CACHE_HOME="$config/home/.cache" \
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" bash -c '
  set -euo pipefail
  openbox --config-file "$3/rc.xml" >/dev/null 2>&1 &
  trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true \
         --transparent false --tint 0xeeeeee >/dev/null 2>&1 &
  sleep 3
  status=0
  QT_QPA_PLATFORM=xcb VLPT_SCREENSHOT_DIR="$1" "$2" --gtest_filter="Screenshots.*" || status=$?
  kill %1 %2 2>/dev/null || true
  exit $status
' screenshots "$out_dir" "$tool" "$config"
ls -l "$out_dir"/*.png

#!/usr/bin/env bash
# Redraws the pictures under resources/ (backgrounds, icons, the three mascot GIFs). The results
# are committed, so the build never runs this; run it after changing make-pictures.cpp.
# Needs qtbase5-dev and imagemagick.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

g++ -std=c++17 -O1 -fPIC -o "$work/make-pictures" "$here/make-pictures.cpp" $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$work/make-pictures" "$root/resources" "$work/frames"

mkdir -p "$root/resources/Animated"
gif() { # name frames-prefix delay
  /usr/bin/convert -delay "$3" -loop 0 -dispose Background "$work/frames/$2"-*.png \
    -layers RemoveDups "$root/resources/Animated/$1"
}
gif Assets_FLINTOR_WAITING.gif waiting 9
gif Assets_FLINTOR.gif working 6
gif Assets_FLINTOR_SAD.gif sad 10
# Smaller files, same pixels.
for f in "$root"/resources/background/*.png "$root"/resources/icons/*.png; do
  /usr/bin/convert "$f" -strip -define png:compression-level=9 "$f"
done

#!/usr/bin/env bash
# The menu entry, the autostart entry and the AppStream metainfo pass their validators.
set -euo pipefail
data=$1/data/linux
desktop-file-validate "$data/uz.orvo.OrvoTokenManager.desktop" "$data/autostart/uz.orvo.OrvoTokenManager.desktop"
# Hints are advice; warnings and errors fail (explain=no: one line per finding).
appstreamcli validate --no-net --explain "$data/uz.orvo.OrvoTokenManager.metainfo.xml"
# The man pages render without warnings.
for page in OrvoTokenManager.1 orvo-native-host.1; do
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$data/$page" 2>&1 >/dev/null)
  [ -z "$out" ] || { echo "$page: $out"; exit 1; }
done
echo "desktop entries, metainfo and manual pages valid"

#!/usr/bin/env bash
# The menu entry, the autostart entry and the AppStream metainfo pass their validators.
set -euo pipefail
data=$1/data/linux
desktop-file-validate "$data/uz.orvo.OrvoTokenManager.desktop" "$data/autostart/uz.orvo.OrvoTokenManager.desktop"
# Hints are advice; warnings and errors fail (explain=no: one line per finding).
appstreamcli validate --no-net --explain "$data/uz.orvo.OrvoTokenManager.metainfo.xml"
# The man page renders without warnings.
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$data/OrvoTokenManager.1" 2>&1 >/dev/null)
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "desktop entries, metainfo and manual page valid"

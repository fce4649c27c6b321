#!/bin/sh
# scripts/run answers --help and refuses what it does not know before it installs or builds
# anything: a copy of it runs beside a stand-in install step that only leaves a mark.
# Usage: run-arguments.sh <repository>
set -eu
repo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$repo/scripts/run" "$work/scripts/run"
printf '#!/bin/sh\ntouch "%s/installed"\nexit 1\n' "$work" >"$work/scripts/install-deps"
chmod +x "$work/scripts/run" "$work/scripts/install-deps"

failures=0
# arguments | exit code | what standard output or error holds | whether the install step ran
while IFS='|' read -r args code says installs; do
  rm -f "$work/installed"
  set +e
  # shellcheck disable=SC2086 # the arguments are words of the table
  out=$("$work/scripts/run" $args 2>&1)
  got=$?
  set -e
  ran=no
  [ -e "$work/installed" ] && ran=yes
  if [ "$got" != "$code" ] || { [ -n "$says" ] && ! printf "%s" "$out" | grep -q -- "$says"; } || [ "$ran" != "$installs" ]; then
    echo "FAIL scripts/run $args: exit $got (wanted $code), install step ran: $ran (wanted $installs), said:"
    echo "$out"
    failures=$((failures + 1))
  fi
done <<'CASES'
--help|0|Usage: scripts/run|no
-h|0|builds the agent alone|no
--bogus|2|unknown argument '--bogus'|no
--background --quiet|2|unknown argument '--quiet'|no
install|2|unknown argument 'install'|no
--background -- --bogus|1||yes
CASES
[ "$failures" -eq 0 ]

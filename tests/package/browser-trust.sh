#!/usr/bin/env bash
# The browsers trust the agent's local HTTPS authority only when the user says so: a headless
# Chromium with a fresh profile (HOME in a temporary folder) loads
# https://localhost:<port>/crypto/getVersion without a certificate error after
# "OrvoTokenManager --trust-browsers", and fails again after --untrust-browsers. A Firefox
# profile's database gains and loses the authority the same way.
set -euo pipefail
agent=$1
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { echo "SKIP: certutil (libnss3-tools) is not installed"; exit 77; }

home=$(mktemp -d /tmp/orvo-trust.XXXXXX)
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state
export XDG_RUNTIME_DIR=$home/runtime QT_QPA_PLATFORM=offscreen
unset ORVO_SETTINGS_FILE
mkdir -p "$XDG_CONFIG_HOME/OrvoTokenManager" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_CONFIG_HOME" "$XDG_CONFIG_HOME/OrvoTokenManager" "$XDG_RUNTIME_DIR"
read -r http https ws ws2 < <(/usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
printf '[General]\nhttpPort=%s\nhttpsPort=%s\nwsPort=%s\nwsAdditionalPort=%s\n' "$http" "$https" "$ws" "$ws2" \
  >"$XDG_CONFIG_HOME/OrvoTokenManager/OrvoTokenManager.conf"
chmod 600 "$XDG_CONFIG_HOME/OrvoTokenManager/OrvoTokenManager.conf"

# A Firefox profile with the database Firefox makes.
firefox_profile=$home/.mozilla/firefox/test.default-esr
mkdir -p "$firefox_profile"
certutil -N -d "sql:$firefox_profile" --empty-password

"$agent" >"$home/agent.log" 2>&1 &
agent_pid=$!
url=https://localhost:$https/crypto/getVersion
for _ in $(seq 1 100); do
  curl -sk --max-time 2 "$url" >/dev/null 2>&1 && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$home/agent.log"; echo "the agent ended"; exit 1; }
  sleep 0.3
done

run=0
# Loads the page in a fresh Chromium profile; succeeds when the agent's answer is in the page.
chromium_loads() {
  run=$((run + 1))
  local dom
  dom=$(chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$home/chromium-$run" \
    --virtual-time-budget=5000 --dump-dom "$url" 2>"$home/chromium-$run.log" || true)
  grep -q '"version"' <<<"$dom"
}
firefox_lists() {
  certutil -L -d "sql:$firefox_profile" | grep -q '^OrvoTokenManager local authority'
}
expect() {
  if "$@"; then return 0; fi
  echo "FAILED: $*"
  exit 1
}
expect_not() {
  if ! "$@"; then return 0; fi
  echo "FAILED: not $*"
  exit 1
}

expect_not chromium_loads
expect_not firefox_lists

out=$("$agent" --trust-browsers) || { echo "$out"; echo "FAILED: --trust-browsers"; exit 1; }
echo "$out"
grep -q "^Chromium ($home/.pki/nssdb): trust added$" <<<"$out" || { echo "FAILED: Chromium not trusted"; exit 1; }
grep -q "^Firefox (test.default-esr) ($firefox_profile): trust added$" <<<"$out" || { echo "FAILED: Firefox not trusted"; exit 1; }
expect chromium_loads
expect firefox_lists
# Once is enough: asked again, nothing changes.
again=$("$agent" --trust-browsers) || { echo "$again"; echo "FAILED: --trust-browsers again"; exit 1; }
grep -q "^Chromium .*: trusted$" <<<"$again" || { echo "FAILED: $again"; exit 1; }
[ "$(certutil -L -d "sql:$home/.pki/nssdb" | grep -c '^OrvoTokenManager local authority')" = 1 ]

out=$("$agent" --untrust-browsers) || { echo "$out"; echo "FAILED: --untrust-browsers"; exit 1; }
echo "$out"
grep -q "^Chromium ($home/.pki/nssdb): trust removed$" <<<"$out" || { echo "FAILED: Chromium still trusts"; exit 1; }
grep -q "^Firefox (test.default-esr) .*: trust removed$" <<<"$out" || { echo "FAILED: Firefox still trusts"; exit 1; }
expect_not chromium_loads
expect_not firefox_lists
echo "browser trust follows --trust-browsers and --untrust-browsers"

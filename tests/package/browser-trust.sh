#!/usr/bin/env bash
# The browsers trust the agent's local HTTPS authority only when the user says so, in the
# databases they really read. A user whose Firefox ESR profile was made by a first start of
# Firefox (headless, in a private HOME: the profile lands in ~/.config/mozilla/firefox) and who
# has no Chromium database yet, in a session whose XDG_DATA_HOME is not ~/.local/share (Chromium
# reads its database there): after "OrvoTokenManager --trust-browsers" a headless Chromium loads
# https://localhost:<port>/crypto/getVersion without a certificate error, and NSS's client judges
# the agent's certificate good with the Firefox profile's database (what Firefox's own TLS library
# reads); no ~/.pki/nssdb is made. After --untrust-browsers both fail again and the database made
# for Chromium is gone.
set -euo pipefail
agent=$1
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
command -v certutil >/dev/null || { echo "SKIP: certutil (libnss3-tools) is not installed"; exit 77; }
command -v tstclnt >/dev/null || { echo "SKIP: tstclnt (libnss3-tools) is not installed"; exit 77; }
command -v firefox-esr >/dev/null || { echo "SKIP: firefox-esr is not installed"; exit 77; }

home=$(mktemp -d "${TMPDIR:-/tmp}/orvo-trust.XXXXXX")
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/data XDG_STATE_HOME=$home/.local/state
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

# Firefox's first start makes its profile and the profile's database.
timeout 120 firefox-esr --headless --screenshot "$home/first.png" about:blank >"$home/firefox.log" 2>&1 || true
firefox_profile=$(ls -d "$home"/.config/mozilla/firefox/*.default-esr 2>/dev/null | head -1)
[ -n "$firefox_profile" ] && [ -f "$firefox_profile/cert9.db" ] || {
  cat "$home/firefox.log"
  echo "SKIP: Firefox ESR's first start made no profile"
  exit 77
}
profile_name=default-esr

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
# NSS's own client with the profile's database: the verdict Firefox's TLS library reaches.
firefox_accepts() {
  local answer
  answer=$(printf 'GET /crypto/getVersion HTTP/1.0\r\nHost: localhost\r\n\r\n' |
    timeout 30 tstclnt -h localhost -p "$https" -d "sql:$firefox_profile" 2>&1) || true
  grep -q '"version"' <<<"$answer"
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
expect_not firefox_accepts
# Chromium may have made its database at that first load; if not, the agent makes it where
# Chromium would, and takes it away again on Remove.
chromium_db=$XDG_DATA_HOME/pki/nssdb
made_note="database made, " removed_note=", database removed"
if [ -f "$chromium_db/cert9.db" ]; then made_note="" removed_note=""; fi

out=$("$agent" --trust-browsers) || { echo "$out"; echo "FAILED: --trust-browsers"; exit 1; }
echo "$out"
grep -qF "Chromium/Chrome ($chromium_db): ${made_note}trust added" <<<"$out" || { echo "FAILED: Chromium not trusted"; exit 1; }
grep -qF "Firefox ($profile_name) ($firefox_profile): trust added" <<<"$out" || { echo "FAILED: Firefox not trusted"; exit 1; }
[ ! -e "$home/.pki" ] || { echo "FAILED: ~/.pki was made"; exit 1; }
[ ! -e "$home/.local/share/pki" ] || { echo "FAILED: a database was made where this session's Chromium does not look"; exit 1; }
expect chromium_loads
expect firefox_accepts
# Once is enough: asked again, nothing changes.
again=$("$agent" --trust-browsers) || { echo "$again"; echo "FAILED: --trust-browsers again"; exit 1; }
grep -qF "Chromium/Chrome ($chromium_db): trusted" <<<"$again" || { echo "FAILED: $again"; exit 1; }
[ "$(certutil -L -d "sql:$chromium_db" | grep -c '^OrvoTokenManager local authority')" = 1 ]

out=$("$agent" --untrust-browsers) || { echo "$out"; echo "FAILED: --untrust-browsers"; exit 1; }
echo "$out"
grep -qF "Chromium/Chrome ($chromium_db): trust removed$removed_note" <<<"$out" || { echo "FAILED: Chromium still trusts"; exit 1; }
grep -qF "Firefox ($profile_name) ($firefox_profile): trust removed" <<<"$out" || { echo "FAILED: Firefox still trusts"; exit 1; }
if [ -n "$removed_note" ] && [ -e "$chromium_db" ]; then echo "FAILED: the database made was left behind"; exit 1; fi
[ ! -e "$home/.pki" ] || { echo "FAILED: ~/.pki was made"; exit 1; }
[ -f "$firefox_profile/cert9.db" ] || { echo "FAILED: the Firefox profile lost its database"; exit 1; }
expect_not chromium_loads
expect_not firefox_accepts
echo "browser trust follows --trust-browsers and --untrust-browsers"

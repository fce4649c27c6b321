#!/usr/bin/env bash
# The browsers of a clean Debian 12, as a person meets them: in a root made like the package test's
# (clean-root.sh), with Chromium and Firefox ESR installed by apt, a user whose profiles a first
# start of each browser made, and then the package. The extension the package installs answers a
# public https page in Chromium, in a fresh Firefox ESR profile and in the user's older one, each
# browser started by its command with the page as its first tab, the user's older profile in the
# first start of Firefox since the package came; the page asks the moment it sees the extension's
# mark. The install names a Firefox ESR and a Chromium running meanwhile, with their user, which
# must be restarted to get the extension. Neither browser opens the agent's https address before the user trusts the agent; after `OrvoTokenManager --trust-browsers` both open it with no
# certificate error; after `--untrust-browsers` both refuse it again and every NSS database in the
# user's home is as it was before (same files, same certificates: none new). The installed
# binaries pass hardening-check. Installing two browsers costs minutes: the test is labelled
# "manual" and left out of scripts/test (run it with `ctest -L manual` as root).
set -euo pipefail
# What each browser does with the extension the package installs (see docs/PACKAGING.md, "The browser
# extension").
declare -A EXPECTED_EXTENSION=([chromium]=loaded [firefox]=loaded)
source_dir=$1
build_dir=$2
source "$(dirname "$0")/clean-root.sh"
/usr/bin/python3 -c 'import websockets' 2>/dev/null \
  || skip "python3-websockets is not installed (Firefox is driven over WebDriver BiDi)"
user=alice
# Before the package: the browsers, and a user whose profiles their first start made, as most users
# have them when they install the agent. Firefox ESR meets the extension in a profile older than it.
clean_root_before_package() {
  # The browsers' shared memory.
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm" && mounted+=("$root/dev/shm")
  # python3, its websockets and openssl drive the extension's page (tests/nativehost/browser).
  in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends chromium firefox-esr fonts-dejavu-core curl python3 python3-websockets openssl libnss3-tools' \
    >>"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
  echo "browsers installed at ${SECONDS}s: $(in_root chromium --version 2>/dev/null), $(in_root firefox-esr --version 2>/dev/null)"
  in_root useradd --create-home --shell /bin/sh "$user"
  uid=$(in_root id -u "$user")
  home=$root/home/$user
  mkdir -p "$root/run/user/$uid"
  in_root chown "$user:$user" "/run/user/$uid"
  chmod 700 "$root/run/user/$uid"
  # The first start of each browser makes the user's profile (and Firefox's certificate database).
  as_user "$user" timeout 120 firefox-esr --headless --screenshot /tmp/first.png about:blank >"$work/firefox-first.log" 2>&1 || true
  as_user "$user" timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run --dump-dom about:blank \
    >"$work/chromium-first.log" 2>&1 || true
  # A Firefox ESR of another profile runs while the package comes: the install says to restart it.
  as_user "$user" mkdir -p /tmp/running-firefox
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
    firefox-esr --headless --profile /tmp/running-firefox about:blank >"$work/firefox-running.log" 2>&1 &
  running_firefox=$!
  # And a Chromium of another profile: it loads the extension only when it starts again.
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
    chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=/tmp/running-chromium \
    --remote-debugging-port=0 about:blank >"$work/chromium-running.log" 2>&1 &
  running_chromium=$!
  for _ in $(seq 1 100); do
    [ -e "$root/tmp/running-firefox/prefs.js" ] && [ -e "$root/tmp/running-chromium/DevToolsActivePort" ] && break
    sleep 0.2
  done
}
clean_root_setup "$source_dir" "$build_dir"
kill "$running_firefox" "$running_chromium" 2>/dev/null || true
wait "$running_firefox" "$running_chromium" 2>/dev/null || true
for browser in 'Firefox ESR' Chromium; do
  grep -q "^OrvoTokenManager: $browser is running (user: $user)\\. " "$work/apt.log" \
    || { tail -20 "$work/apt.log"; echo "FAILED: the install did not say to restart the running $browser"; exit 1; }
done
echo "root made, the browsers' profiles made, then the package installed at ${SECONDS}s"

if command -v hardening-check >/dev/null; then
  # bookworm's C start files carry no IBT note (see install-in-clean-debian.sh).
  hardening-check --nocfprotection "$root/usr/bin/OrvoTokenManager" "$root/usr/bin/orvo-native-host" \
    "$root/usr/lib/OrvoTokenManager/extensions/TarvikSmartTokenApp.so" || { echo "FAILED: hardening-check"; exit 1; }
fi

firefox_profile=$(in_root sh -c "ls -d /home/$user/.config/mozilla/firefox/*.default-esr /home/$user/.mozilla/firefox/*.default-esr 2>/dev/null | head -1")
[ -n "$firefox_profile" ] && [ -f "$root$firefox_profile/cert9.db" ] \
  || { cat "$work/firefox-first.log"; echo "FAILED: Firefox ESR's first start made no profile"; exit 1; }
[ -d "$home/.config/chromium" ] || { cat "$work/chromium-first.log"; echo "FAILED: Chromium's first start made no profile"; exit 1; }
echo "profiles made before the package: Firefox $firefox_profile"

# Every NSS database in the home, with the certificates each holds.
databases() {
  local db
  while IFS= read -r db; do
    db=${db#"$root"}
    echo "${db%/cert9.db}"
    in_root certutil -L -d "sql:${db%/cert9.db}" | tail -n +4 | sort
  done < <(find "$home" -name cert9.db | sort)
}

read -r http https ws ws2 < <(free_ports)
mkdir -p "$home/.config/OrvoTokenManager"
printf '[General]\nhttpPort=%s\nhttpsPort=%s\nwsPort=%s\nwsAdditionalPort=%s\n' "$http" "$https" "$ws" "$ws2" \
  >"$home/.config/OrvoTokenManager/OrvoTokenManager.conf"
in_root chown -R "$user:$user" "/home/$user/.config/OrvoTokenManager"
chmod 700 "$home/.config/OrvoTokenManager"
chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
  XDG_RUNTIME_DIR="/run/user/$uid" QT_QPA_PLATFORM=offscreen OrvoTokenManager >"$work/browsers-agent.log" 2>&1 &
agent_pid=$!
url=https://localhost:$https/crypto/getVersion
answer=
for _ in $(seq 1 100); do
  # As the user: the agent closes a connection of another user before reading it.
  answer=$(as_user "$user" curl -sS --max-time 2 --cacert "/home/$user/.local/share/OrvoTokenManager/https-authority.crt" \
    "$url" 2>&1) && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/browsers-agent.log"; echo "FAILED: the agent ended"; exit 1; }
  sleep 0.3
done
grep -q '"version"' <<<"$answer" || { cat "$work/browsers-agent.log"; echo "FAILED: no answer over HTTPS: $answer"; exit 1; }

# Chromium with the user's own profile: the page's text when it came, nothing on a certificate error.
chromium_opens() {
  local dom
  dom=$(as_user "$user" timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --virtual-time-budget=5000 --dump-dom "$url" 2>>"$work/chromium.log" || true)
  grep -q '"version"' <<<"$dom"
}
# Firefox with the user's own profile, driven over WebDriver BiDi from this machine (the root shares
# its network).
firefox_port=
firefox_pid=
firefox_start() {
  firefox_port=$(free_ports | cut -d' ' -f1)
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="/run/user/$uid" firefox-esr --headless --remote-debugging-port "$firefox_port" about:blank \
    >>"$work/firefox.log" 2>&1 &
  firefox_pid=$!
}
firefox_stop() {
  kill "$firefox_pid" 2>/dev/null || true
  wait "$firefox_pid" 2>/dev/null || true
  firefox_pid=
}
firefox_opens() {
  local status=0
  firefox_start
  timeout 180 /usr/bin/python3 "$(dirname "$0")/firefox_opens.py" "$firefox_port" "$url" || status=$?
  firefox_stop
  [ "$status" -le 1 ] || { tail -20 "$work/firefox.log"; echo "FAILED: Firefox could not be driven"; exit 1; }
  return "$status"
}
# The extension as the package installed it, before anything starts Firefox with a remote-control
# port on the user's profile (its recommended preferences would leave the system's extensions out of
# that profile from then on): no developer mode, no temporary add-on, no host
# manifest of the test's. Each browser is started as a link starts it, by its command with a public
# https page as its first tab (Chromium through Debian's wrapper; Firefox ESR with a profile its
# first start makes, and with the user's profile made before the package, in the first start of
# Firefox on it since the package came), and the page asks getVersion through the extension the
# moment it sees the extension's mark.
mkdir -p "$root/opt/orvo-test"
cp "$source_dir/tests/nativehost/browser/extension_check.py" "$source_dir/tests/nativehost/browser/page.html" \
  "$source_dir/tests/api/bidi.py" "$source_dir/tests/api/profiles.py" "$root/opt/orvo-test/"
chmod -R a+rX "$root/opt/orvo-test"
# firefox-old: the user's own profile, made before the package (above) and not started since.
extension_report() {
  local kind=${1%-old} profile=
  [ "$1" = firefox-old ] && profile=$firefox_profile
  as_user "$user" env ORVO_WORK="/tmp/extension-$1" ORVO_BIDI_DIR=/opt/orvo-test ORVO_INSTALLED=1 ORVO_FIRST_TAB=1 \
    ORVO_FIREFOX_PROFILE="$profile" timeout 300 python3 /opt/orvo-test/extension_check.py "$kind" "steps=version&at=mark" \
    >"$work/extension-$1.log" 2>&1 || true
  grep '^REPORT ' "$work/extension-$1.log" | tail -1 | cut -d' ' -f2-
}
for browser in chromium firefox firefox-old; do
  report=$(extension_report "$browser")
  echo "$browser through the installed extension: $report"
  expected=${EXPECTED_EXTENSION[${browser%-old}]}
  if [ "$expected" = loaded ]; then
    /usr/bin/python3 -c 'import json, sys
r = json.loads(sys.argv[1])
sys.exit(0 if r.get("extension") and r.get("version", {}).get("status") == "success" else 1)' "$report" \
      || { tail -30 "$work/extension-$browser.log"; echo "FAILED: $browser did not answer through the installed extension"; exit 1; }
  else
    /usr/bin/python3 -c 'import json, sys; sys.exit(0 if json.loads(sys.argv[1]).get("extension") is None else 1)' "$report" \
      || { echo "FAILED: $browser loads the extension now: docs/PACKAGING.md and this test say it does not"; exit 1; }
  fi
done
# What the user's profile granted the extension, read from the profile itself: its sites must be
# granted (they are not, under Manifest V3, in a profile older than the extension).
/usr/bin/python3 - "$root$firefox_profile/extensions.json" <<'PY' || { echo "FAILED: the user's Firefox profile did not grant the extension its sites"; exit 1; }
import json, sys
addons = [a for a in json.load(open(sys.argv[1]))["addons"] if a["id"] == "extension@orvotokenmanager.org"]
print("the old profile's extension:", [(a.get("active"), a.get("userPermissions"), a.get("optionalPermissions")) for a in addons])
sys.exit(0 if addons and addons[0].get("active") and "https://*/*" in addons[0]["userPermissions"]["origins"] else 1)
PY
echo "the installed extension checked at ${SECONDS}s"
if chromium_opens; then echo "FAILED: Chromium opened the page before the agent was trusted"; exit 1; fi
if firefox_opens; then echo "FAILED: Firefox opened the page before the agent was trusted"; exit 1; fi
echo "neither browser opens the page untrusted at ${SECONDS}s"
# As the browsers left them, just before the user trusts the agent.
before=$(databases)

out=$(as_user "$user" OrvoTokenManager --trust-browsers 2>&1) || { echo "$out"; echo "FAILED: --trust-browsers"; exit 1; }
echo "$out"
grep -q '^Chromium/Chrome (.*): .*trust added' <<<"$out" || { echo "FAILED: Chromium not named as trusted"; exit 1; }
grep -qF "($firefox_profile): trust added" <<<"$out" || { echo "FAILED: the Firefox profile not named as trusted"; exit 1; }
chromium_opens || { tail -20 "$work/chromium.log"; echo "FAILED: Chromium did not open the page once trusted"; exit 1; }
firefox_opens || { echo "FAILED: Firefox did not open the page once trusted"; exit 1; }
echo "both browsers open the page trusted at ${SECONDS}s"

out=$(as_user "$user" OrvoTokenManager --untrust-browsers 2>&1) || { echo "$out"; echo "FAILED: --untrust-browsers"; exit 1; }
echo "$out"
after=$(databases)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") || true
  echo "FAILED: --untrust-browsers did not leave the databases as they were"
  exit 1
fi
[ ! -e "$home/.pki" ] || { echo "FAILED: ~/.pki was made"; exit 1; }
if chromium_opens; then echo "FAILED: Chromium still opens the page after --untrust-browsers"; exit 1; fi
if firefox_opens; then echo "FAILED: Firefox still opens the page after --untrust-browsers"; exit 1; fi
echo "Chromium and Firefox ESR trust the agent only between --trust-browsers and --untrust-browsers; ${SECONDS}s in all"

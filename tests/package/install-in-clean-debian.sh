#!/usr/bin/env bash
# Builds the package from this build (scripts/package: no second compile, lintian), installs it
# with apt into a clean Debian 12 root made by mmdebstrap from this machine's apt sources, while a
# user's Chromium runs (the install names it with the word to restart it; no keyring comes by the
# package's own fields, what it depends on, or what apt installs with it), and runs it there:
# --version, then the agent offscreen on a SoftHSM2 token answering getVersion over HTTP and over
# HTTPS under its local authority, then on OpenSC with no PC/SC service running (no failure shown). The installed
# binaries pass hardening-check. `apt remove` ends an agent and a browser's native host still
# running, leaves nothing that runs at login nor a browser's manifest of the host, and names the
# users whose browsers still trust the agent with the line that takes that trust out (which works,
# record included) and says to keep libnss3-tools, which that line needs, until then; the
# purge keeps the user's files and says where they are. Needs root (mmdebstrap, chroot, mounts);
# skipped otherwise. The browsers' trust is tested on this machine's
# own browsers (browser-trust.sh), and in a root of its own by browsers-in-clean-debian.sh (outside
# the gate: the two browsers would cost more than the rest). The bookworm tarball and the
# downloaded packages are kept in <build>/package-test between runs (clean-root.sh).
set -euo pipefail
source_dir=$1
build_dir=$2
source "$(dirname "$0")/clean-root.sh"
# A user's Chromium runs while the package comes: the install names it and says to restart it.
# postinst reads only the names and owners of processes, so a program of that name stands in for
# the browser (browsers-in-clean-debian.sh runs a real one).
clean_root_before_package() {
  in_root useradd --create-home --shell /bin/sh alice
  in_root cp /usr/bin/sleep /usr/local/bin/chromium
  chroot --userspec=alice:alice "$root" /usr/local/bin/chromium 600 &
  running_chromium=$!
}
clean_root_setup "$source_dir" "$build_dir"
kill "$running_chromium" 2>/dev/null || true
wait "$running_chromium" 2>/dev/null || true
grep -q '^OrvoTokenManager: Chromium is running (user: alice)\. ' "$work/apt.log" \
  || { tail -20 "$work/apt.log"; echo "FAILED: the install did not say to restart the running Chromium"; exit 1; }
grep -q 'close every Chromium window, then start$' "$work/apt.log" \
  || { tail -20 "$work/apt.log"; echo "FAILED: the install did not say how to restart Chromium"; exit 1; }

# No Secret Service comes with the package: on a desktop without a keyring, Chromium would then ask
# to make one ("Choose password for new keyring") and at each login to unlock it, and the agent
# keeps its key in a file where no Secret Service exists. The package names none, and nothing it
# needs depends on one.
keyrings='gnome-keyring kwalletmanager kwalletd5 kwalletd6 keepassxc ksecretd'
fields=$(in_root dpkg-query --showformat='${Depends}\n${Pre-Depends}\n${Recommends}\n' --show orvotokenmanager)
for keyring in $keyrings; do
  if grep -qw -- "$keyring" <<<"$fields"; then
    echo "$fields"; echo "FAILED: the package asks for $keyring"; exit 1
  fi
done
closure=$(in_root apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances orvotokenmanager)
for keyring in $keyrings; do
  if grep -qE "^ *(Depends: )?$keyring\$" <<<"$closure"; then
    echo "FAILED: what the package depends on brings $keyring"; exit 1
  fi
done
# Nor did apt bring one with what it installed by default, recommended packages included (a
# library's own Recommends, outside the package's fields): the failure names who asked for it.
for keyring in $keyrings; do
  if in_root dpkg-query -W -f='${Status}' "$keyring" 2>/dev/null | grep -q 'install ok installed'; then
    echo "FAILED: the install brought $keyring, asked for by: $(in_root apt-cache rdepends --installed \
      --no-suggests --no-enhances "$keyring" | tail -n +3 | tr -d ' |' | tr '\n' ' ')"
    exit 1
  fi
done

# No build tools came with it.
for tool in cmake g++ gcc make qt6-base-dev libssl-dev; do
  if in_root dpkg-query -W -f='${Status}' "$tool" 2>/dev/null | grep -q 'install ok installed'; then
    echo "FAILED: the package pulled in $tool"
    exit 1
  fi
done
for file in /usr/bin/OrvoTokenManager /usr/share/applications/uz.orvo.OrvoTokenManager.desktop \
  /etc/xdg/autostart/uz.orvo.OrvoTokenManager.desktop /usr/share/metainfo/uz.orvo.OrvoTokenManager.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/uz.orvo.OrvoTokenManager.svg \
  /usr/share/icons/hicolor/48x48/apps/uz.orvo.OrvoTokenManager.png /usr/share/man/man1/OrvoTokenManager.1.gz \
  /usr/share/OrvoTokenManager/defaults.conf /usr/lib/OrvoTokenManager/extensions/TarvikSmartTokenApp.so \
  /usr/lib/OrvoTokenManager/extensions/TarvikSmartTokenApp.json \
  /etc/chromium/native-messaging-hosts/org.orvotokenmanager.native_host.json \
  /etc/opt/chrome/native-messaging-hosts/org.orvotokenmanager.native_host.json \
  /usr/lib/mozilla/native-messaging-hosts/org.orvotokenmanager.native_host.json /etc/firefox-esr/orvotokenmanager.js; do
  # Inside the root: a link may name its target by an absolute path.
  in_root test -e "$file" || { echo "FAILED: $file is not installed"; exit 1; }
done
# The extension where each browser loads it: Chromium's Manifest V3; Firefox's copy Manifest V2,
# its sites in `permissions`, which Firefox grants in a profile older than the package too.
/usr/bin/python3 - "$root" <<'PY' || { echo "FAILED: the browsers' extension manifests"; exit 1; }
import json, os, sys
root = sys.argv[1]
def manifest(link):
    # A link names its target inside the root, absolute or relative to its folder.
    target = os.path.normpath(os.path.join(os.path.dirname(link), os.readlink(root + link)))
    return json.load(open(root + os.path.join(target, "manifest.json")))
chromium = manifest("/usr/share/chromium/extensions/orvotokenmanager")
firefox = manifest("/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/extension@orvotokenmanager.org")
assert chromium["manifest_version"] == 3 and "key" in chromium, chromium
assert firefox["manifest_version"] == 2 and "https://*/*" in firefox["permissions"], firefox
assert firefox["version"] == chromium["version"], (firefox["version"], chromium["version"])
PY
# Firefox ESR looks into the system's extension folders as it starts (so that the extension runs
# in the first session after the install), by a link to the program's own copy of the preference:
# nothing of it stays in /etc after a removal.
[ -L "$root/etc/firefox-esr/orvotokenmanager.js" ] \
  && grep -qx 'pref("extensions.startupScanScopes", 8);' "$root/usr/share/OrvoTokenManager/firefox/orvotokenmanager.js" \
  || { echo "FAILED: Firefox ESR's preference to look for the extension as it starts"; exit 1; }
# No Firefox ran during this install: nothing told to restart one.
if grep -q 'Firefox ESR is running' "$work/apt.log"; then
  echo "FAILED: the install said to restart a Firefox that does not run"
  exit 1
fi

# Started at login quietly, by a link to the program's own copy: no configuration file that a
# removal would leave behind.
autostart=$root/etc/xdg/autostart/uz.orvo.OrvoTokenManager.desktop
[ -L "$autostart" ] || { echo "FAILED: the autostart entry is not a link"; exit 1; }
entry=$(in_root cat /etc/xdg/autostart/uz.orvo.OrvoTokenManager.desktop)
grep -qx 'Exec=OrvoTokenManager --background' <<<"$entry" && grep -qx 'TryExec=OrvoTokenManager' <<<"$entry" \
  || { echo "$entry"; echo "FAILED: the autostart entry does not start in the background"; exit 1; }
if in_root dpkg-query --showformat='${Conffiles}' --show orvotokenmanager | grep -q autostart; then
  echo "FAILED: the autostart entry is a conffile"
  exit 1
fi
# Debian's hardening in the installed binaries. Control-flow protection is compiled in, but
# bookworm's C start files carry no IBT note, so no program linked on bookworm has the mark (nor do
# Debian's own): that check is left out.
if command -v hardening-check >/dev/null; then
  hardening-check --nocfprotection "$root/usr/bin/OrvoTokenManager" "$root/usr/lib/OrvoTokenManager/extensions/TarvikSmartTokenApp.so" \
    || { echo "FAILED: hardening-check"; exit 1; }
else
  echo "hardening-check (devscripts) is not installed: not checked"
fi

version=$(in_root OrvoTokenManager --version)
echo "$version"
[[ $version == "OrvoTokenManager "* ]] || { echo "FAILED: --version printed '$version'"; exit 1; }

# A SoftHSM2 token inside the root, and the agent on it, on ports free on this machine.
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends softhsm2' >>"$work/apt.log" 2>&1 \
  || { tail -20 "$work/apt.log"; exit 1; }
mkdir -p "$root/root/softhsm/tokens"
printf 'directories.tokendir = /root/softhsm/tokens\nobjectstore.backend = file\n' >"$root/root/softhsm/softhsm2.conf"
in_root env SOFTHSM2_CONF=/root/softhsm/softhsm2.conf softhsm2-util --init-token --free --label Demo \
  --so-pin 12345678 --pin 1234 >/dev/null
read -r http https ws ws2 < <(free_ports)
mkdir -p "$root/root/.config/OrvoTokenManager"
chmod 700 "$root/root" "$root/root/.config" "$root/root/.config/OrvoTokenManager"
printf '[General]\nhttpPort=%s\nhttpsPort=%s\nwsPort=%s\nwsAdditionalPort=%s\n' "$http" "$https" "$ws" "$ws2" \
  >"$root/root/.config/OrvoTokenManager/OrvoTokenManager.conf"
# chroot and env exec: the process started is the agent itself.
mkdir -p "$root/run/user/0"
chmod 700 "$root/run/user/0"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  SOFTHSM2_CONF=/root/softhsm/softhsm2.conf ORVO_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so \
  XDG_RUNTIME_DIR=/run/user/0 OrvoTokenManager >"$work/agent.log" 2>&1 &
agent_pid=$!
answer=
for _ in $(seq 1 100); do
  answer=$(curl -s --max-time 2 "http://127.0.0.1:$http/crypto/getVersion" 2>/dev/null) && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log"; echo "FAILED: the agent ended"; exit 1; }
  sleep 0.3
done
echo "getVersion: $answer"
grep -q '"version"' <<<"$answer" || { cat "$work/agent.log"; echo "FAILED: no answer to getVersion"; exit 1; }
# HTTPS, verified against the installation's own authority (made at the first start, off the
# main thread: the HTTPS server may come up after the HTTP one).
secure=
for _ in $(seq 1 100); do
  secure=$(curl -s --max-time 2 --cacert "$root/root/.local/share/OrvoTokenManager/https-authority.crt" \
    "https://localhost:$https/crypto/getVersion" 2>&1) && break
  sleep 0.3
done
grep -q '"version"' <<<"$secure" || { cat "$work/agent.log"; echo "FAILED: no answer over HTTPS: $secure"; exit 1; }
kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=

# OpenSC, the default driver, with no PC/SC service (nothing runs pcscd in the root): no token,
# said calmly; nothing is shown as a failure.
rm -f "$root/run/pcscd/pcscd.comm"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 ORVO_DEBUG=stderr \
  XDG_RUNTIME_DIR=/run/user/0 OrvoTokenManager >"$work/agent-opensc.log" 2>&1 &
agent_pid=$!
for _ in $(seq 1 100); do
  grep -q 'Stop it with Ctrl+C' "$work/agent-opensc.log" && break
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent-opensc.log"; echo "FAILED: the agent on OpenSC ended"; exit 1; }
  sleep 0.3
done
grep -q 'Stop it with Ctrl+C or OrvoTokenManager --quit' "$work/agent-opensc.log" \
  || { cat "$work/agent-opensc.log"; echo "FAILED: the agent did not say where it listens"; exit 1; }
for _ in $(seq 1 30); do
  grep -q 'PCSC\|pcscd\|No token\|no tokens found\|Shown as a general failure' "$work/agent-opensc.log" && break
  sleep 0.3
done
kill "$agent_pid"
wait "$agent_pid" || true
agent_pid=
if grep -q 'Shown as a general failure' "$work/agent-opensc.log"; then
  grep -n 'failure\|PKCS\|pcsc' "$work/agent-opensc.log"
  echo "FAILED: a start with no PC/SC service showed a failure"
  exit 1
fi

# A user who trusted the agent in the browsers (here no browser has a database yet: the agent makes
# Chromium's, as Chromium would).
trusted=$(in_root OrvoTokenManager --trust-browsers 2>&1) || { echo "$trusted"; echo "FAILED: --trust-browsers"; exit 1; }
nssdb=/root/.local/share/pki/nssdb
authority_in_db() { in_root certutil -L -d "sql:$nssdb" | grep -q '^OrvoTokenManager local authority'; }
authority_in_db || { echo "$trusted"; echo "FAILED: --trust-browsers put nothing in $nssdb"; exit 1; }

# Removed, nothing of it runs at login any more; and while the program was still there, the removal
# named the user whose browsers trust it and the line that takes the authority out without it.
# Another account's record is a named pipe: reading it would hold the removal for good.
in_root useradd -m mallory
in_root sh -c 'mkdir -p /home/mallory/.local/share/OrvoTokenManager && mkfifo /home/mallory/.local/share/OrvoTokenManager/browser-trust.txt'
# An agent still running when the package goes ends with it, rather than serving on until logout.
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  XDG_RUNTIME_DIR=/run/user/0 OrvoTokenManager >"$work/agent-removed.log" 2>&1 &
agent_pid=$!
for _ in $(seq 1 100); do
  grep -q 'Stop it with Ctrl+C' "$work/agent-removed.log" && break
  sleep 0.3
done
# So does a browser's native host, which would carry pages' requests from a deleted program until
# the browser closes (here waiting on a browser's pipe that stays open).
rm -f "$work/host-in"
mkfifo "$work/host-in"
chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  XDG_RUNTIME_DIR=/run/user/0 orvo-native-host <"$work/host-in" >/dev/null 2>"$work/native-host.log" &
host_pid=$!
exec 7>"$work/host-in"
for _ in $(seq 1 50); do
  [[ $(readlink "/proc/$host_pid/exe" 2>/dev/null) == */usr/bin/orvo-native-host ]] && break
  sleep 0.1
done
kill -0 "$host_pid" 2>/dev/null || { cat "$work/native-host.log"; echo "FAILED: the native host did not wait for its browser"; exit 1; }
removal=$(timeout 600 chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -q orvotokenmanager' 2>&1) \
  || { echo "$removal"; echo "FAILED: apt remove (a record that is a pipe must not hold it)"; exit 1; }
echo "$removal" >>"$work/apt.log"
for _ in $(seq 1 50); do
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$agent_pid" 2>/dev/null; then
  echo "FAILED: the agent runs on after apt remove"
  exit 1
fi
wait "$agent_pid" || true
agent_pid=
for _ in $(seq 1 50); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$host_pid" 2>/dev/null; then
  echo "FAILED: the native host runs on after apt remove"
  exit 1
fi
wait "$host_pid" 2>/dev/null || true
exec 7>&-
rm -f "$work/host-in"
grep -q 'apt-mark manual libnss3-tools' <<<"$removal" \
  || { echo "$removal"; echo "FAILED: the removal did not say to keep certutil for its line"; exit 1; }
if [ -e "$autostart" ] || [ -L "$autostart" ]; then
  echo "FAILED: apt remove left the autostart entry"
  exit 1
fi
# No browser is left naming a host that is gone, nor Firefox ESR a preference of the package's.
for manifest in etc/chromium/native-messaging-hosts etc/opt/chrome/native-messaging-hosts usr/lib/mozilla/native-messaging-hosts; do
  manifest=$root/$manifest/org.orvotokenmanager.native_host.json
  if [ -e "$manifest" ] || [ -L "$manifest" ]; then
    echo "FAILED: apt remove left $manifest"
    exit 1
  fi
done
if [ -e "$root/etc/firefox-esr/orvotokenmanager.js" ] || [ -L "$root/etc/firefox-esr/orvotokenmanager.js" ]; then
  echo "FAILED: apt remove left /etc/firefox-esr/orvotokenmanager.js"
  exit 1
fi
grep -q 'stays trusted in the browsers of: root$' <<<"$removal" \
  || { echo "$removal"; echo "FAILED: the removal did not name the user who trusted the agent"; exit 1; }
undo=$(sed -n "/^  grep '^added'/,/^  sed -i/p" <<<"$removal")
[ -n "$undo" ] || { echo "$removal"; echo "FAILED: the removal gave no line to undo the trust"; exit 1; }
in_root sh -c "cd /root && HOME=/root; $undo" || { echo "$undo"; echo "FAILED: the removal's line failed"; exit 1; }
if authority_in_db; then echo "$undo"; echo "FAILED: the removal's line left the authority in $nssdb"; exit 1; fi
if grep -q '^added' "$root/root/.local/share/OrvoTokenManager/browser-trust.txt"; then
  echo "FAILED: after the removal's line the record still lists the trust as added"
  exit 1
fi

# A purge keeps the user's files and says where they are.
purge=$(in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q orvotokenmanager' 2>&1)
grep -q '~/.local/share/OrvoTokenManager' <<<"$purge" || { echo "$purge"; echo "FAILED: the purge did not say where user data is"; exit 1; }
[ -d "$root/root/.local/share/OrvoTokenManager" ] || { echo "FAILED: the purge removed user data"; exit 1; }
[ ! -e "$root/usr/bin/OrvoTokenManager" ] && [ ! -L "$autostart" ] && ! in_root test -e /etc/xdg/autostart/uz.orvo.OrvoTokenManager.desktop \
  || { echo "FAILED: the purge left the program or its autostart entry"; exit 1; }
echo "installed, ran, removed and purged in a clean Debian 12 in ${SECONDS}s"

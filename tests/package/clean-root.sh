# Sourced by the clean-root tests: a Debian 12 root from mmdebstrap (the tarball kept in
# <build>/package-test), the package made from this build (scripts/package: no second compile,
# lintian) and installed there with apt. Downloaded packages are kept beside the tarball for the
# next run. Needs root (mmdebstrap, chroot, mounts); skips otherwise.
#   clean_root_setup <source dir> <build dir>: sets work, deb, root; mounts; installs the package
#     (after running clean_root_before_package, where the test defines that function).
#   in_root CMD...: runs CMD in the root as root, with a clean environment.
#   as_user USER CMD...: the same as USER, with HOME and XDG_RUNTIME_DIR of that user.

skip() {
  echo "SKIP: $*"
  exit 77
}

clean_root_setup() {
  local source_dir=$1 build_dir=$2
  [ "$(id -u)" -eq 0 ] || skip "installing into a clean Debian root needs root (mmdebstrap, chroot)"
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"

  work=$build_dir/package-test
  mkdir -p "$work/apt-archives/partial"
  local tarball=$work/bookworm.tar sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || sources=/etc/apt/sources.list
  if [ ! -f "$tarball" ] || [ ! -s "$tarball" ]; then
    # The format is named: mmdebstrap reads it from the file name otherwise, and ".part" makes a folder.
    rm -rf "$tarball" "$tarball.part"
    timeout 900 mmdebstrap --variant=apt --format=tar --quiet bookworm "$tarball.part" "$sources" \
      >"$work/mmdebstrap.log" 2>&1 || {
      tail -20 "$work/mmdebstrap.log"
      rm -rf "$tarball.part"
      skip "mmdebstrap cannot make a Debian root here"
    }
    mv "$tarball.part" "$tarball"
  fi

  # The packaging tools (lintian's MLDBM files among them) leave files of their own in TMPDIR: a
  # folder of theirs, removed once the package is made.
  local tools_tmp
  tools_tmp=$(mktemp -d "${TMPDIR:-/tmp}/package-tools.XXXXXX")
  deb=$(TMPDIR="$tools_tmp" BUILD_DIR="$build_dir" PACKAGE_DIR="$work/deb" "$source_dir/scripts/package" | tail -1)
  rm -rf "$tools_tmp"
  echo "package: $deb"

  sweep_stale_roots
  root=$(mktemp -d "$work/root.XXXXXX")
  echo $$ >"$root.owner"
  mounted=()
  agent_pid=
  trap clean_root_cleanup EXIT
  # Stopped, the mounts go first: a second signal (the guard passes on what the gate sent the whole
  # run) must not cut the cleanup short.
  trap 'trap "" TERM INT HUP; exit 143' TERM INT HUP
  tar -C "$root" -xf "$tarball"
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount --bind /dev "$root/dev" && mounted+=("$root/dev")
  # Downloaded packages are kept for the next run (apt itself would delete them).
  mount --bind "$work/apt-archives" "$root/var/cache/apt/archives" && mounted+=("$root/var/cache/apt/archives")
  printf 'APT::Keep-Downloaded-Packages "true";\nBinary::apt::APT::Keep-Downloaded-Packages "true";\n' \
    >"$root/etc/apt/apt.conf.d/90keep-downloads"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$root/tmp/"

  in_root apt-get update -q >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }
  # What a user had before the package came (a test's own function, when it defines one).
  if declare -F clean_root_before_package >/dev/null; then clean_root_before_package; fi
  in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt install -y -q ./$(basename "$deb")" >>"$work/apt.log" 2>&1 \
    || { tail -30 "$work/apt.log"; exit 1; }
}

clean_root_cleanup() {
  if [ -n "${agent_pid:-}" ]; then
    kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  fi
  [ -n "${root:-}" ] || return 0
  # What the tests started inside the root (browsers, agents) holds no mount when the root goes.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ] && kill -9 "$pid" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  # Only after every mount is gone: never delete through a bind mount.
  if ! grep -q " $root/" /proc/mounts; then rm -rf "$root" "$root.owner"; fi
}

# A root left by a run that was killed outright (ctest's time-out: no trap runs) keeps its mounts;
# once its owner is gone it is unmounted and removed.
sweep_stale_roots() {
  local stale owner point
  for stale in "$work"/root.*; do
    [ -d "$stale" ] || continue
    owner=$(cat "$stale.owner" 2>/dev/null || true)
    if [ -n "$owner" ] && kill -0 "$owner" 2>/dev/null; then continue; fi
    for point in $(grep " $stale/" /proc/mounts | cut -d' ' -f2 | sort -r); do umount -l "$point" 2>/dev/null || true; done
    if ! grep -q " $stale/" /proc/mounts; then rm -rf "$stale" "$stale.owner"; fi
  done
}

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

as_user() {
  local user=$1 home uid
  shift
  home=$(in_root getent passwd "$user" | cut -d: -f6)
  uid=$(in_root id -u "$user")
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="/run/user/$uid" "$@"
}

# Four free ports on this machine (the root shares its network): HTTP, HTTPS, WebSocket and the
# second WebSocket port.
free_ports() {
  /usr/bin/python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])'
}

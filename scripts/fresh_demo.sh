#!/usr/bin/env bash
# Runs the README's demo command as a new user would on a fresh Debian 12:
# `bash scripts/demo.sh` in a clean clone of this tree's HEAD, inside a
# minimal Debian 12 root (debootstrap --variant=minbase with git and python3
# and nothing else) entered with chroot. Fails unless the demo succeeds and
# leaves its trace (build/motion_demo.csv) and plot (build/motion_demo.png).
#
#   scripts/fresh_demo.sh [BUILD_ROOT]     (default build)
#
# BUILD_ROOT/rootfs keeps the bootstrapped base (a tarball) and the packages
# apt downloads inside the root, so a second run unpacks the base afresh,
# installs from the kept packages and builds. Every run starts from the
# pristine base. The mirror is the one this machine's apt uses for bookworm
# (KORBEX_DEBIAN_MIRROR overrides it). KORBEX_JOBS caps the demo's build jobs.
# Exits 0 with a line saying SKIPPED where debootstrap cannot run here (not
# root, mounts or chroot refused); 1 on any failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=${1:-${KORBEX_BUILD_ROOT:-build}}
mkdir -p "$out/rootfs"
cache=$(cd "$out/rootfs" && pwd)
base="$cache/bookworm-minbase.tar"
archives="$cache/apt-archives"
tree="$cache/root"
started=$(date +%s)

say() { echo "fresh_demo: $*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}

# --- mounts, and removing trees that may have some --------------------------
mounts_below() {
  awk -v d="$1" '$2 == d || index($2, d "/") == 1 {print $2}' /proc/mounts | sort -r
}
unmount_below() {
  local m
  for m in $(mounts_below "$1"); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "cannot unmount $m"
  done
}
# Ends what still runs inside the root (started by this script's chroot).
end_processes_in() {
  local p pid
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] || continue
    pid=${p#/proc/}
    kill -9 "$pid" 2>/dev/null
  done
}
remove_tree() {
  [ -e "$1" ] || return 0
  end_processes_in "$1"
  unmount_below "$1"
  if [ -n "$(mounts_below "$1")" ]; then
    say "FAILED: $1 still has mounts; not removed"
    return 1
  fi
  rm -rf --one-file-system "$1"
}
fail() {
  say "FAILED: $* ($(($(date +%s) - started)) s)"
  exit 1
}
cleanup() {
  end_processes_in "$tree"
  unmount_below "$tree"
  unmount_below "$cache/bootstrap"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- can debootstrap run here? ------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
command -v debootstrap >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin
command -v debootstrap >/dev/null 2>&1 || fail "debootstrap is not installed (scripts/install.sh installs it)"
probe="$cache/probe"
mkdir -p "$probe"
if ! mount -t tmpfs kxprobe "$probe" 2>/dev/null; then
  rmdir "$probe"
  skip "mounting is refused here (mount -t tmpfs), so debootstrap cannot run"
fi
umount "$probe"
rmdir "$probe"
chroot / /bin/true 2>/dev/null || skip "chroot is refused here"

# The mirror of this machine's apt for bookworm: one-line sources
# ("deb [options] URI bookworm ...") or deb822 stanzas (URIs:, Suites:).
mirror=${KORBEX_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed 's/\[[^]]*\]//' | awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}')
fi
if [ -z "$mirror" ]; then
  mirror=$(awk 'BEGIN {RS = ""}
    {
      uri = ""; suites = ""; types = ""
      n = split($0, lines, "\n")
      for (i = 1; i <= n; i++) {
        if (lines[i] ~ /^URIs:/) { uri = lines[i]; sub(/^URIs:[ \t]*/, "", uri); sub(/[ \t].*/, "", uri) }
        if (lines[i] ~ /^Suites:/) suites = " " lines[i] " "
        if (lines[i] ~ /^Types:/) types = " " lines[i] " "
      }
      if (uri != "" && suites ~ / bookworm / && types ~ / deb /) { print uri; exit }
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null)
fi
mirror=${mirror:-http://deb.debian.org/debian}

# --- the base: minbase with git and python3, made once -----------------------
if [ -f "$base" ]; then
  say "base cached ($base)"
else
  say "making the base: debootstrap --variant=minbase --include=git,python3 bookworm from $mirror"
  remove_tree "$cache/bootstrap" || exit 1
  t0=$(date +%s)
  if ! debootstrap --variant=minbase --include=git,python3 bookworm "$cache/bootstrap" "$mirror" \
    >"$cache/debootstrap.log" 2>&1; then
    tail -20 "$cache/debootstrap.log"
    remove_tree "$cache/bootstrap"
    fail "debootstrap failed (log: $cache/debootstrap.log)"
  fi
  unmount_below "$cache/bootstrap"
  # What apt downloaded for the base goes into the kept packages.
  mkdir -p "$archives/partial"
  find "$cache/bootstrap/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec mv -f {} "$archives/" \;
  tar -C "$cache/bootstrap" -cf "$base.part" . || fail "cannot pack the base"
  mv "$base.part" "$base"
  remove_tree "$cache/bootstrap" || exit 1
  say "base made in $(($(date +%s) - t0)) s ($(du -m "$base" | cut -f1) MB)"
fi

# --- a fresh root with a clean clone of HEAD ----------------------------------
remove_tree "$tree" || exit 1
mkdir -p "$tree" "$archives/partial"
tar -C "$tree" -xf "$base" || fail "cannot unpack the base"
head=$(git -C "$root" rev-parse HEAD) || fail "no git HEAD in $root"
git clone -q --no-checkout "$root" "$tree/root/korbex" && git -C "$tree/root/korbex" checkout -q "$head" ||
  fail "cannot clone $root"
[ -z "$(git -C "$root" status --porcelain --untracked-files=no)" ] ||
  say "note: uncommitted changes of the working tree are not in the clone"
say "root ready with a clone of HEAD $(git -C "$root" rev-parse --short HEAD)"

cp -L /etc/resolv.conf "$tree/etc/resolv.conf" 2>/dev/null || true
mount -t proc proc "$tree/proc" || fail "cannot mount /proc in the root"
mount -t sysfs sys "$tree/sys" || fail "cannot mount /sys in the root"
mount -t tmpfs -o mode=1777 shm "$tree/dev/shm" 2>/dev/null || true
mount --bind "$archives" "$tree/var/cache/apt/archives" || fail "cannot mount the kept packages in the root"

# --- the README's command, as a user runs it ----------------------------------
say "running: cd korbex && bash scripts/demo.sh (log: $cache/demo.log)"
t0=$(date +%s)
env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
  ${KORBEX_JOBS:+KORBEX_JOBS=$KORBEX_JOBS} \
  timeout 3000 chroot "$tree" /bin/bash -c 'cd /root/korbex && bash scripts/demo.sh' </dev/null >"$cache/demo.log" 2>&1
status=$?
demo_time=$(($(date +%s) - t0))
if [ $status -ne 0 ]; then
  tail -30 "$cache/demo.log"
  [ $status -eq 124 ] && fail "the demo did not end within 3000 s"
  fail "bash scripts/demo.sh exited with $status after $demo_time s"
fi

# --- its trace and plot --------------------------------------------------------
csv="$tree/root/korbex/build/motion_demo.csv"
png="$tree/root/korbex/build/motion_demo.png"
[ -f "$csv" ] || fail "the demo wrote no build/motion_demo.csv"
[ -f "$png" ] || fail "the demo wrote no build/motion_demo.png"
rows=$(wc -l <"$csv")
bytes=$(wc -c <"$png")
[ "$rows" -ge 1000 ] || fail "build/motion_demo.csv has $rows lines (a trace of both moves has thousands)"
[ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "build/motion_demo.png is no PNG"
[ "$bytes" -ge 10000 ] || fail "build/motion_demo.png has only $bytes bytes"
# The root with its build goes (the base and the packages stay).
remove_tree "$tree" || exit 1
say "passed: trace $rows lines, plot $bytes bytes; demo $demo_time s, stage $(($(date +%s) - started)) s"

#!/usr/bin/env bash
# Runs the tests that need a kernel CAN stack (tests/vcan) in a QEMU virtual
# machine: Debian's kernel (the package linux-image-amd64 depends on,
# fetched with apt-get download and unpacked, never installed) with the
# modules can-dev, can, can-raw, vcan and the SJA1000 driver of the two
# emulated Kvaser PCI boards (can0 and can1 on one virtual CAN bus), and an
# initramfs made here from busybox, ip (iproute2), can-utils, the test
# programs and every shared library ldd lists for them. The machine's /init
# creates vcan0, runs the tests, prints one result line per program (per
# case for the controller tests) and powers off.
#
#   scripts/qemu_can.sh BUILD_DIR     (a 64-bit build tree, e.g. build/64)
#
# Exits 0 when every test passed, or (with a line saying so) when QEMU cannot
# run at all on this machine; 1 otherwise. KORBEX_QEMU_GTEST_FILTER runs only
# the matching tests (a --gtest_filter pattern).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: qemu_can.sh BUILD_DIR}" && pwd)
work="$build/qemu-can"
started=$(date +%s)

say() { echo "qemu_can: $*"; }
fail() {
  say "FAILED: $*"
  exit 1
}

qemu=$(command -v qemu-system-x86_64 || true)
if [ -z "$qemu" ] || ! "$qemu" -version >/dev/null 2>&1; then
  say "SKIPPED: qemu-system-x86_64 cannot run on this machine (package qemu-system-x86)"
  exit 0
fi

programs=("$build/tests/vcan_backend_test" "$build/tests/vcan_e2e_test" "$build/sim-app/korbex-drive-sim"
  "$build/tests/vcan_controller_test")
for p in "${programs[@]}"; do
  [ -x "$p" ] || fail "$p is not built"
done
tools=()
for t in ip candump cansend cangen; do  # ip first
  path=$(PATH=/usr/sbin:/usr/bin:/sbin:/bin command -v "$t") || fail "$t not found (iproute2, can-utils)"
  tools+=("$path")
done
busybox=$(command -v busybox) || fail "busybox not found (busybox-static)"
ldd "$busybox" >/dev/null 2>&1 && fail "$busybox is not the static busybox (busybox-static)"

# --- the kernel and its CAN modules ----------------------------------------
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update >/dev/null 2>&1
  pkg=$(kernel_package)
fi
[ -n "$pkg" ] || fail "no kernel package behind linux-image-amd64 (apt-cache depends)"
kdir="$work/kernel/$pkg"
# In the order they are loaded; each file may be compressed.
modules=(can-dev.ko can.ko can-raw.ko vcan.ko sja1000.ko kvaser_pci.ko)
for i in "${!modules[@]}"; do modules[$i]="${modules[$i]}*"; done
if [ ! -f "$kdir/ready" ]; then
  rm -rf "$kdir"
  mkdir -p "$kdir/root"
  (cd "$kdir" && apt-get download "$pkg" >/dev/null 2>"$kdir/download.log") ||
    fail "apt-get download $pkg: $(tail -1 "$kdir/download.log")"
  dpkg-deb --fsys-tarfile "$kdir"/*.deb |
    tar -x -C "$kdir/root" --wildcards './boot/vmlinuz-*' "${modules[@]/#/*/}" || fail "cannot unpack $pkg"
  rm -f "$kdir"/*.deb
  touch "$kdir/ready"
fi
vmlinuz=$(ls "$kdir"/root/boot/vmlinuz-* 2>/dev/null | head -1)
[ -n "$vmlinuz" ] || fail "no vmlinuz in $pkg"

# --- the initramfs ----------------------------------------------------------
fs="$work/initramfs"
rm -rf "$fs"
mkdir -p "$fs"/{bin,sbin,dev,proc,sys,tmp,modules}
cp "$busybox" "$fs/bin/busybox"
for m in "${modules[@]}"; do
  m=${m%.ko\*}
  ko=$(find "$kdir/root" -name "$m.ko*" | head -1)
  [ -n "$ko" ] || fail "module $m not in $pkg"
  case $ko in
    *.xz) xz -dc "$ko" >"$fs/modules/$m.ko" ;;
    *.zst) zstd -qdc "$ko" >"$fs/modules/$m.ko" ;;
    *.gz) gzip -dc "$ko" >"$fs/modules/$m.ko" ;;
    *) cp "$ko" "$fs/modules/$m.ko" ;;
  esac || fail "cannot unpack module $m"
done

# A program and the libraries it loads, at the same paths as here (so the
# dynamic loader and run paths find them); debug information left out.
copy_elf() {
  local src=$1 dst="$fs$1"
  [ -e "$dst" ] && return 0
  mkdir -p "$(dirname "$dst")"
  strip --strip-debug -o "$dst" "$src" 2>/dev/null || cp -L "$src" "$dst"
  chmod +x "$dst"
}
copy_with_libraries() {
  copy_elf "$(readlink -f "$1")"
  [ "$(readlink -f "$1")" = "$1" ] || { mkdir -p "$(dirname "$fs$1")"; ln -sf "$(readlink -f "$1")" "$fs$1"; }
  local lib
  for lib in $(ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
    copy_elf "$(readlink -f "$lib")"
    [ "$(readlink -f "$lib")" = "$lib" ] || { mkdir -p "$(dirname "$fs$lib")"; ln -sf "$(readlink -f "$lib")" "$fs$lib"; }
  done
}
for p in "${programs[@]}" "${tools[@]}"; do copy_with_libraries "$p"; done

cat >"$fs/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# /tmp stays the initramfs's own folder: a build tree below /tmp is in there.
for m in ${modules[*]//.ko\*/}; do
  insmod /modules/\$m.ko || echo "KORBEX-QEMU-RESULT insmod-\$m 1"
done
# busybox's shell runs its own applet for a bare "ip": iproute2's by path.
export KORBEX_IP=${tools[0]}
\$KORBEX_IP link set lo up
\$KORBEX_IP link add dev vcan0 type vcan && \$KORBEX_IP link set vcan0 up || echo "KORBEX-QEMU-RESULT vcan0 1"
\$KORBEX_IP -brief link
cd /tmp
${KORBEX_QEMU_GTEST_FILTER:+export GTEST_FILTER='$KORBEX_QEMU_GTEST_FILTER'}
run() {
  name=\$1
  shift
  echo "KORBEX-QEMU-START \$name"
  "\$@" </dev/null 2>&1
  echo "KORBEX-QEMU-RESULT \$name \$?"
}
run backend ${programs[0]} --gtest_color=no
KORBEX_DRIVE_SIM=${programs[2]} run e2e ${programs[1]} --gtest_color=no
if \$KORBEX_IP link set can1 type can bitrate 500000 && \$KORBEX_IP link set can1 up; then
  for t in \$(${programs[3]} --gtest_list_tests | awk '/^  / {print \$1}'); do
    run controller-\$t ${programs[3]} --gtest_color=no --gtest_filter="*.\$t"
  done
else
  echo "KORBEX-QEMU-RESULT controllers 1"
fi
echo KORBEX-QEMU-DONE
poweroff -f
EOF
chmod +x "$fs/init"
(cd "$fs" && find . | busybox cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" || fail "cannot pack the initramfs"
say "initramfs $(du -m "$work/initramfs.cpio" | cut -f1) MB, kernel $pkg"

# --- boot -------------------------------------------------------------------
# Emulated (TCG): KVM is not there on every machine, and nested KVM may
# hang in the firmware; the whole run takes well under a minute anyway.
accel=(-accel tcg)
log="$work/console.log"
timeout --foreground 900 "$qemu" -m 512 -smp 2 -nographic -no-reboot "${accel[@]}" -kernel "$vmlinuz" \
  -object can-bus,id=canbus0 -device kvaser_pci,canbus=canbus0 -device kvaser_pci,canbus=canbus0 \
  -initrd "$work/initramfs.cpio" -append "console=ttyS0 panic=-1 quiet" </dev/null 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
elapsed=$(($(date +%s) - started))

[ "$status" -eq 124 ] && fail "the virtual machine did not finish within 900 s ($elapsed s)"
grep -q '^KORBEX-QEMU-DONE' "$log" || fail "the virtual machine stopped before its tests ended (qemu exit $status, $elapsed s)"
bad=$(tr -d '\r' <"$log" | awk '/^KORBEX-QEMU-RESULT / && $3 != "0" {print $2 " (" $3 ")"}')
for name in backend e2e controller-; do
  tr -d '\r' <"$log" | grep -q "^KORBEX-QEMU-RESULT $name" || bad="$bad $name (no result)"
done
[ -z "$bad" ] || fail "in the virtual machine: $bad ($elapsed s)"
say "passed in $elapsed s"

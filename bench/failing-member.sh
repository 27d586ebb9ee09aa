#!/usr/bin/env bash
# A member that fails on the kernel's real error path: Debian 12's own
# kernel, under qemu's software emulation, with a scsi_debug disk cut
# into five partitions of 128 MiB, one stripe file each, whose member 2
# answers a range of 16 MiB from VM_PATCH_KIB on with medium errors. Each
# command the disk takes costs NDELAY nanoseconds, however long it is, as
# the disk's seek and retries would. The scan, the plain lock-step loop
# (bench/lockstep.c) and any COMPARE builds run in turn, each from a cold
# page cache, twice at each delay; the commands are counted from the
# scsi_dispatch_cmd_done tracepoint (the kernel's log of them is rate
# limited): all, those of one page (good pages that a failed bio marked
# failed, read again a page at a time) and the failing ones; the hints
# from strace. Each run goes in a memory cgroup
# of cgroup v2 (every current distribution's) at each of VM_LIMITS.
#
# usage: bench/failing-member.sh [NDELAY...]   (default 20000000 50000000)
# Settings, from the environment:
#   STRIPESCAN      the program to measure (default: built from this tree)
#   COMPARE         more builds to run beside it, separated by spaces
#   VM_LIMITS       the cgroup's memory.max for each run, "none" for
#                   none (default "none")
#   VM_PATCH_KIB    where in member 2 the bad patch starts, in KiB (default
#                   32768: 32 MiB, on every usual request's boundary)
# Installs what it lacks through apt-get, and downloads Debian's kernel
# package (linux-image-amd64's) into a temporary directory, removed when
# the script ends, however it ends. Needs no root of its own.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/common.sh"
delays=("${@:-20000000 50000000}")
read -r -a delays <<<"${delays[*]}"
for d in "${delays[@]}"; do
	[[ "$d" =~ ^[0-9]+$ ]] || die "not a delay in nanoseconds: $d"
done
read -r -a limits <<<"${VM_LIMITS:-none}"
for l in "${limits[@]}"; do
	[[ "$l" =~ ^(none|[0-9]+[KMG]?)$ ]] || die "not a memory limit: $l"
done
patch_kib=${VM_PATCH_KIB:-32768}
[[ "$patch_kib" =~ ^[0-9]+$ ]] && [ "$patch_kib" -le 114688 ] ||
	die "not a patch start in KiB within the member: $patch_kib"
read -r -a compares <<<"${COMPARE:-}"
for c in "${compares[@]}"; do [ -x "$c" ] || die "no program at $c"; done

sh "$top/scripts/install-deps" vm
program_under_test

work=$(mktemp -d "${TMPDIR:-/tmp}/stripescan-vm-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
[ -n "$kpkg" ] || die "no kernel package behind linux-image-amd64"
(cd "$work" && apt-get download -q "$kpkg" >/dev/null 2>&1) || die "cannot download $kpkg"
dpkg-deb -x "$work"/"$kpkg"_*.deb "$work/k"
kernel=$(ls "$work"/k/boot/vmlinuz-*)
mods=$(ls -d "$work"/k/lib/modules/*/kernel)

# The initramfs: a static busybox, the partition tools, strace, the
# programs with the libraries they load, and the modules scsi_debug and
# sd_mod need, in the order they load.
ir=$work/ir
mkdir -p "$ir"/{bin,lib,lib64,mod,proc,sys,dev,tmp}
cp /bin/busybox "$ir/bin/"
for a in sh awk cat cp cut grep head insmod ln ls mount poweroff printf rmmod sed sleep sort tr wc; do
	ln -s busybox "$ir/bin/$a"
done
gcc -O2 -static -o "$ir/bin/lockstep" "$top/bench/lockstep.c"
cp "$(command -v addpart)" "$(command -v delpart)" "$(command -v strace)" "$ir/bin/"
progs=(stripescan)
cp "$exe" "$ir/bin/stripescan"
for i in "${!compares[@]}"; do
	cp "${compares[i]}" "$ir/bin/compare$i"
	progs+=("compare$i")
done
for b in "$ir"/bin/*; do
	{ ldd "$b" 2>/dev/null || true; } | awk '/=> \// { print $3 } /^\t\/lib64/ { print $1 }'
done | sort -u | while read -r lib; do
	case $lib in /lib64/*) cp -L "$lib" "$ir/lib64/" ;; *) cp -L "$lib" "$ir/lib/" ;; esac
done
order=(crypto/crct10dif_common crypto/crct10dif_generic lib/crc-t10dif lib/crc64
	crypto/crc64_rocksoft_generic lib/crc64-rocksoft block/t10-pi drivers/scsi/scsi_common
	drivers/scsi/scsi_mod drivers/scsi/sd_mod drivers/scsi/scsi_debug)
for m in "${order[@]}"; do
	f=$(ls "$mods/$m.ko"* 2>/dev/null | head -1) || true
	[ -n "$f" ] || continue	# built into this kernel
	case $f in
	*.xz) xz -dc "$f" >"$ir/mod/${m##*/}.ko" ;;
	*.zst) zstd -qdc "$f" >"$ir/mod/${m##*/}.ko" ;;
	*) cp "$f" "$ir/mod/" ;;
	esac
done

cat >"$ir/init" <<EOF
#!/bin/sh
export PATH=/bin LD_LIBRARY_PATH=/lib
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
for m in ${order[*]##*/}; do [ "\$m" = scsi_debug ] || [ ! -f /mod/\$m.ko ] || insmod /mod/\$m.ko; done
mount -t tracefs none /sys/kernel/tracing
mount -t cgroup2 none /sys/fs/cgroup && echo +memory >/sys/fs/cgroup/cgroup.subtree_control &&
	mkdir /sys/fs/cgroup/scan || echo "no cgroup v2"
echo 32768 >/sys/kernel/tracing/buffer_size_kb
member=262144                        # sectors: 128 MiB
bad=\$((2048 + 2 * member + $patch_kib * 2))   # member 2, sectors
for d in ${delays[*]}; do
	insmod /mod/scsi_debug.ko dev_size_mb=700 opts=2 medium_error_start=\$bad medium_error_count=32768 ndelay=\$d
	sleep 2
	dev=\$(ls /sys/bus/scsi/drivers/sd/*/block/ | head -1)
	for i in 0 1 2 3 4; do addpart /dev/\$dev \$((i + 1)) \$((2048 + i * member)) \$member; done
	sleep 1
	for i in 0 1 2 3 4; do ln -sf /dev/\$dev\$((i + 1)) /tmp/set-\$i; done
	q=/sys/block/\$dev/queue
	echo "command \$d ns; max_sectors_kb \$(cat \$q/max_sectors_kb), read_ahead_kb \$(cat \$q/read_ahead_kb)"
	for lim in ${limits[*]}; do
	[ "\$lim" = none ] && echo max >/sys/fs/cgroup/scan/memory.max || echo \$lim >/sys/fs/cgroup/scan/memory.max
	for p in lockstep ${progs[*]}; do
		for r in 1 2; do
			echo 3 >/proc/sys/vm/drop_caches
			echo >/sys/kernel/tracing/trace
			echo 1 >/sys/kernel/tracing/events/scsi/scsi_dispatch_cmd_done/enable
			t0=\$(cut -d' ' -f1 /proc/uptime)
			sh -c 'echo \$\$ >/sys/fs/cgroup/scan/cgroup.procs && exec "\$@"' sh \
				strace -f -e trace=fadvise64 -o /tmp/hints \$p /tmp/set 2>/tmp/said; rc=\$?
			t1=\$(cut -d' ' -f1 /proc/uptime)
			echo 0 >/sys/kernel/tracing/events/scsi/scsi_dispatch_cmd_done/enable
			grep READ_ /sys/kernel/tracing/trace >/tmp/reads
			grep CHECK_CONDITION /tmp/reads | sed -n 's/.*lba=\([0-9]*\) txlen=\([0-9]*\).*/\1 \2/p' >/tmp/failed
			printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "\$lim" "\$p" \$r \
				"\$(echo "\$t0 \$t1" | awk '{ printf "%.2f", \$2 - \$1 }')" "\$(cat /tmp/said)" \$rc \
				\$(wc -l </tmp/reads) \$(grep -c 'txlen=8 ' /tmp/reads) \$(wc -l </tmp/failed) \$(sort -u /tmp/failed | wc -l) \$(grep -c WILLNEED /tmp/hints)
		done
	done
	done
	for i in 1 2 3 4 5; do delpart /dev/\$dev \$i; done
	rmmod scsi_debug
done
echo "done"
poweroff -f
EOF
chmod +x "$ir/init"
(cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/ir.cpio.gz"

printf 'host kernel %s; guest kernel %s (%s), qemu software emulation, 2 CPUs, 2 GiB\n' \
	"$(uname -r)" "${kernel##*/vmlinuz-}" "$kpkg"
printf 'scsi_debug disk, five partitions of 128 MiB, member 2 failing 16 MiB from %s KiB\n' "$patch_kib"
printf 'program: %s%s\n\n' "$exe" "${COMPARE:+, compare: $COMPARE}"
timeout 3600 qemu-system-x86_64 -accel tcg -smp 2 -m 2048 -nographic -no-reboot \
	-kernel "$kernel" -initrd "$work/ir.cpio.gz" -append "console=ttyS0 quiet loglevel=1" 2>&1 |
	tr -d '\r' | awk '
		match($0, /command [0-9]+ ns.*/) { printf "\n%s\n\n| limit | tool | round | seconds | said | status | read commands | of one page | failing | distinct failing | WILLNEED |\n|---|---|---|---|---|---|---|---|---|---|---|\n", substr($0, RSTART); next }
		/^\| / { print } /^done/ { ok = 1 } END { exit !ok }' ||
	die "the virtual machine did not finish"

#!/usr/bin/env bash
# stripescan on modelled disks, cold every run, against the best that a
# plain tool does there:
#   one rotating disk holding all five stripe files (a FUSE file system
#   that charges each read request a seek and a transfer time), against
#   cat of the five one after another;
#   five disks, one stripe file each (five loop devices, each throttled
#   by the block cgroup), against five cats in parallel, the limit.
# Needs root. Installs what it lacks through apt-get. A model that cannot
# run here is skipped with one line that says why.
#
# usage: bench/disks.sh [ROUNDS]     (at least 5, default 5)
# Settings, from the environment:
#   ONE_DISK_SIZE   each stripe file on the one disk (default 64M)
#   SEEK_MS MBPS DEPTH   the one disk's seek time, bandwidth in MB/s and
#                   queue depth (defaults 10, 150, 32)
#   FIVE_DISK_SIZE  each of the five disks (default 512M)
#   DISK_MBPS       the five disks' bandwidth in MB/s (default 120)
#   MODELS          which to run: "one five" (default), "one" or "five"
#   STRIPESCAN      the program to measure (default: built from this tree)
#   COMPARE         a second build to measure beside it, e.g. an older one
set -euo pipefail

rounds=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
one_size=${ONE_DISK_SIZE:-64M}
seek_ms=${SEEK_MS:-10}
mbps=${MBPS:-150}
depth=${DEPTH:-32}
five_size=${FIVE_DISK_SIZE:-512M}
disk_mbps=${DISK_MBPS:-120}
models=${MODELS:-one five}

. "$top/bench/common.sh"

[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -ge 5 ] || die "rounds must be 5 or more"
[ "$(id -u)" -eq 0 ] || die "the disk models need root (FUSE options, loop devices, cgroups)"
one_bytes=$(numfmt --from=iec "$one_size") || die "not a size: $one_size"
five_bytes=$(numfmt --from=iec "$five_size") || die "not a size: $five_size"

# What the benchmark needs beyond the build: FUSE's library and tools for
# the one-disk model, losetup and blockdev for the five.
sh "$top/scripts/install-deps" bench

program_under_test
tools=(stripescan)
if [ -n "${COMPARE:-}" ]; then
	[ -x "$COMPARE" ] || die "no program at $COMPARE"
	tools+=(compare)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/stripescan-disks-XXXXXX")
mnt=$work/mnt
model_pid=
loops=()
cgroup=
io_enabled=
cleanup() {
	local d
	if mountpoint -q "$mnt" 2>/dev/null; then
		fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
	fi
	if [ -n "$model_pid" ]; then
		kill "$model_pid" 2>/dev/null || true
		wait "$model_pid" 2>/dev/null || true
	fi
	for d in "${loops[@]}"; do
		losetup -d "$d" 2>/dev/null || true
	done
	# Removing the cgroup lifts its throttles; a run cut short by an
	# interrupt may still be inside it.
	if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
		xargs -r kill <"$cgroup/cgroup.procs" 2>/dev/null || true
		for d in 1 2 3 4 5 6 7 8 9 10; do
			rmdir "$cgroup" 2>/dev/null && break
			sleep 0.2
		done
	fi
	if [ -n "$io_enabled" ]; then
		echo -io >"$io_enabled" 2>/dev/null || true
	fi
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Nanoseconds of wall time that "$@" takes.
timed() {
	local t0 t1
	t0=$(date +%s%N)
	"$@" >/dev/null 2>&1 || true
	t1=$(date +%s%N)
	echo $((t1 - t0))
}
median() { quartiles | awk '{ print $2 }'; }
program() { case $1 in stripescan) echo "$exe" ;; compare) echo "$COMPARE" ;; esac; }

header() {
	printf '| %-22s | %8s | %9s | %8s |%s\n' tool seconds spread "vs $1" "${2:+ $(printf '%8s' "$2") |}"
	printf '|------------------------|----------|-----------|----------|%s\n' "${2:+----------|}"
}
row() {	# label q1 median q3 peer-median [extra]
	awk -v t="$1" -v lo="$2" -v ns="$3" -v hi="$4" -v peer="$5" -v x="${6:-}" 'BEGIN {
		printf "| %-22s | %8.3f | %8.1f%% | %8.3f |", t, ns / 1e9, 100 * (hi - lo) / ns, ns / peer
		if (x != "") printf " %8s |", x
		printf "\n"
	}'
}

one_disk() {
	local files=() i t r s0 s1 ns
	local -A samples=() seeks=()
	[ -e /dev/fuse ] || { note "one disk: skipped, no /dev/fuse"; return; }
	mkdir -p "$mnt"
	gcc -O2 -Wall $(pkg-config --cflags fuse3) "$top/bench/diskmodel.c" \
		-o "$work/diskmodel" $(pkg-config --libs fuse3) -lpthread ||
		{ note "one disk: skipped, the disk model does not build"; return; }
	"$work/diskmodel" --size "$one_bytes" --seek-ms "$seek_ms" --mbps "$mbps" \
		--depth "$depth" "$mnt" 2>"$work/diskmodel.log" &
	model_pid=$!
	for i in $(seq 50); do
		[ -f "$mnt/set-4" ] && break
		sleep 0.1
	done
	[ -f "$mnt/set-4" ] || { note "one disk: skipped, the FUSE mount failed: $(cat "$work/diskmodel.log")"; return; }
	files=("$mnt"/set-{0..4})
	local ra_kb
	ra_kb=$(cat "/sys/class/bdi/$(stat -c '%Hd:%Ld' "$mnt")/read_ahead_kb" 2>/dev/null || echo '?')

	# Every open of a file on the model drops what the page cache holds
	# of it, so each run starts cold.
	run_cat() { cat "${files[@]}"; }
	run_prog() { "$(program "$1")" "$mnt/set"; }
	count_seeks() { awk '{ print $4 }' "$mnt/stats"; }
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf 'one disk: round %d of %d\r' "$r" "$rounds" >&2; fi
		for t in cat "${tools[@]}"; do
			s0=$(count_seeks)
			if [ "$t" = cat ]; then ns=$(timed run_cat); else ns=$(timed run_prog "$t"); fi
			s1=$(count_seeks)
			samples[$t]+="$ns "
			seeks[$t]+="$((s1 - s0)) "
		done
	done
	if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi

	printf '\none rotating disk, all five stripe files on it (FUSE model)\n'
	printf 'files 5 x %s, seek %s ms, %s MB/s, queue depth %s, readahead %s KiB, %d rounds, cold\n\n' \
		"$one_size" "$seek_ms" "$mbps" "$depth" "$ra_kb" "$rounds"
	local peer
	peer=$(printf '%s\n' ${samples[cat]} | median)
	header cat seeks
	for t in cat "${tools[@]}"; do
		local label=$t
		[ "$t" = cat ] && label='cat, one after another'
		[ "$t" = compare ] && label="compare ($(basename "$COMPARE"))"
		read -r q1 med q3 < <(printf '%s\n' ${samples[$t]} | quartiles)
		row "$label" "$q1" "$med" "$q3" "$peer" "$(printf '%s\n' ${seeks[$t]} | median)"
	done
	fusermount3 -u "$mnt"
	wait "$model_pid" 2>/dev/null || true
	model_pid=
	sed 's/^/model total: /' "$work/diskmodel.log"
}

five_disks() {
	local i d devs=() r t ns
	local -A samples=()
	[ -e /dev/loop-control ] || { note "five disks: skipped, no loop devices"; return; }
	# The block cgroup's read throttle: v2 io.max where the io controller
	# is on the unified hierarchy, else v1 blkio.
	local v2root=/sys/fs/cgroup v1root=/sys/fs/cgroup/blkio kind
	if grep -qw io "$v2root/cgroup.controllers" 2>/dev/null; then
		kind=v2
		if ! grep -qw io "$v2root/cgroup.subtree_control"; then
			echo +io >"$v2root/cgroup.subtree_control" 2>/dev/null ||
				{ note "five disks: skipped, cannot enable the io controller"; return; }
			io_enabled=$v2root/cgroup.subtree_control
		fi
		cgroup=$v2root/stripescan-bench-$$
	elif [ -f "$v1root/blkio.throttle.read_bps_device" ]; then
		kind=v1
		cgroup=$v1root/stripescan-bench-$$
	else
		note "five disks: skipped, no block cgroup throttle"
		return
	fi
	mkdir "$cgroup" || { cgroup=; note "five disks: skipped, cannot make a cgroup"; return; }

	for i in 0 1 2 3 4; do
		truncate -s "$five_bytes" "$work/disk$i"
		# Read-only, and direct I/O so that the backing file's page cache
		# does not stand in for the disk.
		d=$(losetup --find --show --read-only --direct-io=on "$work/disk$i" 2>/dev/null) ||
			{ note "five disks: skipped, cannot attach a loop device"; return; }
		loops+=("$d")
		devs+=("$d")
		blockdev --setra 256 "$d"
		ln -s "$d" "$work/set-$i"
		local majmin
		majmin=$(printf '%d:%d' "0x$(stat -c %t "$d")" "0x$(stat -c %T "$d")")
		if [ "$kind" = v2 ]; then
			echo "$majmin rbps=$((disk_mbps * 1000000))" >"$cgroup/io.max"
		else
			echo "$majmin $((disk_mbps * 1000000))" >"$cgroup/blkio.throttle.read_bps_device"
		fi
	done

	# Each run starts in the throttled cgroup, with the devices' pages
	# dropped (those five devices only).
	drop() { for d in "${devs[@]}"; do dd if="$d" iflag=nocache count=0 status=none; done; }
	inside() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cgroup" "$@"; }
	run_cats() { for d in "${devs[@]}"; do inside cat "$d" >/dev/null & done; wait; }
	run_prog() { inside "$(program "$1")" "$work/set"; }
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf 'five disks: round %d of %d\r' "$r" "$rounds" >&2; fi
		for t in cats "${tools[@]}"; do
			drop
			if [ "$t" = cats ]; then ns=$(timed run_cats); else ns=$(timed run_prog "$t"); fi
			samples[$t]+="$ns "
		done
	done
	if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi

	printf '\nfive disks, one stripe file each (loop devices, block cgroup %s throttle)\n' "$kind"
	printf 'disks 5 x %s, %s MB/s each, readahead %s KiB, %d rounds, cold\n\n' \
		"$five_size" "$disk_mbps" "$(($(blockdev --getra "${devs[0]}") / 2))" "$rounds"
	local peer
	peer=$(printf '%s\n' ${samples[cats]} | median)
	header 'cats'
	for t in cats "${tools[@]}"; do
		local label=$t
		[ "$t" = cats ] && label='five cats in parallel'
		[ "$t" = compare ] && label="compare ($(basename "$COMPARE"))"
		read -r q1 med q3 < <(printf '%s\n' ${samples[$t]} | quartiles)
		row "$label" "$q1" "$med" "$q3" "$peer"
	done
}

printf 'kernel %s, %s cores, %s, %s\n' "$(uname -r)" "$(nproc)" \
	"$(free -h | awk '/^Mem:/ { print $2 " memory" }')" "$(date -u +%Y-%m-%d)"
printf 'program: %s%s\n' "$exe" "${COMPARE:+, compare: $COMPARE}"
for m in $models; do
	case $m in
	one) one_disk ;;
	five) five_disks ;;
	*) die "unknown model: $m" ;;
	esac
done

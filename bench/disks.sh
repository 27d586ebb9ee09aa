#!/usr/bin/env bash
# stripescan on modelled disks, cold every run, against the best that a
# plain tool does there:
#   one: one rotating disk holding all five stripe files (a FUSE file
#   system that charges each read request a seek and a transfer time),
#   against cat of the five one after another, with no memory limit and
#   inside memory cgroups of a few sizes (the tools inside, the model's
#   daemon outside), in each of the platform conditions of CONDITIONS
#   (below), emulated here;
#   two: two such disks, a stripe set on each, scanned at once inside one
#   memory cgroup, against two cats at once;
#   bad: the one disk with a bad patch in one stripe file, whose requests
#   fail after a delay, against the plain lock-step loop;
#   rerun: the one disk run again over cached heads: each file's head
#   read by dd to an offset that is no multiple of the first run, or left
#   by a scan stopped with SIGINT after a second, before every run of
#   each tool, against cat over the same heads, with the seeks and the
#   seconds the disk sat idle;
#   fast: one fast disk (ext4 on a loop device backed by a file in tmpfs),
#   against the plain lock-step loop of the same reads (bench/lockstep.c)
#   and cat, with the system time of each;
#   own: this machine's own disk as it is, against the same, with no
#   memory limit and inside a memory cgroup;
#   five: five disks, one stripe file each (five loop devices, each
#   throttled by the block cgroup or not), backed by sparse files (which
#   answer at once) or by files filled with data on this machine's disk
#   (direct I/O), against five cats in parallel, the limit, and the same
#   five cats sharing one CPU, the limit for one reader where copying the
#   pages out costs the CPU more than the disks take to deliver them; the
#   last column is the system time;
#   fivefuse: five model disks, one stripe file each (the FUSE model of
#   the one disk, mounted five times), against the same two kinds of five
#   cats. Both five-disk models show every round besides the medians;
#   long: scans of hours, shortened: the one disk with members of a GiB or
#   more, each case an event a few seconds into the scan (another program
#   taking most of the memory cgroup for 4 s, the limit raised or lowered,
#   another reader on the disk for 5 s, a stretch of every member cached
#   before the scan in the middle of the set), against cat under the same
#   event and against the same tool undisturbed, and every round, so that
#   a round that fell to the plain loop's pace shows;
#   pagecache: what a scan leaves of the page cache, on this machine's own
#   disk: in one memory cgroup smaller than the set, another program's
#   working set, read twice, and the head of each stripe file are cached
#   before each run; after it, what of each is still cached, and how much
#   of the set, for each tool.
# Needs root. Installs what it lacks through apt-get. A model that cannot
# run here is skipped with one line that says why. Every mount, loop
# device, throttle and cgroup is undone when the script ends, however it
# ends.
#
# usage: bench/disks.sh [ROUNDS]     (at least 5, default 5)
# Settings, from the environment:
#   MODELS          which to run, of "one two bad rerun fast own five
#                   fivefuse pagecache long" (the default: all but long)
#   SEED            draws the disk model's seek time (6-16 ms), bandwidth
#                   (100-250 MB/s) and member size (96-256 MiB) from this
#                   number (up to 2147483647), "random" for a new one;
#                   printed, so that a run can be repeated. Unset: the
#                   defaults below
#   CONDITIONS      the platform conditions of the one disk, of "answers
#                   missing refused unseen blind" (the default): cachestat
#                   answers; missing (a seccomp filter answers ENOSYS, as on
#                   a kernel before 6.5); refused (EPERM); the memory
#                   limit unseen (the cgroup mounts hidden in a private
#                   mount namespace); unseen, with every call that could
#                   tell what is cached refused
#   ONE_DISK_SIZE   each stripe file on the one disk (default 128M)
#   SEEK_MS MBPS DEPTH   the one disk's seek time, bandwidth in MB/s and
#                   queue depth (defaults 10, 150, 32)
#   LIMITS          the memory limits the one disk is run under, "none"
#                   for none (default "none 256M 128M 64M 32M 16M")
#   TWO_LIMITS      the limits of the cgroup the two scans share (default 128M)
#   BAD_AT BAD_LEN FAIL_MS   the bad patch in stripe file 2: where, how long,
#                   and how long each failing request takes (defaults 32M,
#                   16M, 1000)
#   RERUN_HEAD      how much of each file dd caches before a rerun
#                   (default 22M plus 192K)
#   RERUN_AFTER     how long the stopped scan runs first (default 1s)
#   FAST_SIZE       each stripe file on the fast disk (default 224M)
#   FAST_REQUEST_KB the fast disk's largest request in KiB (max_sectors_kb),
#                   for a disk that takes small ones, as some NVMe disks
#                   do (default: the loop device's own)
#   OWN_SIZE        each stripe file on this machine's disk (default 512M)
#   OWN_LIMITS      the memory limits for it (default "none 64M")
#   FIVE_DISK_SIZE  each of the five disks (default 512M)
#   FIVE_RUNS       backing:MB/s of each five-disk run, 0 for unthrottled
#                   (default "sparse:120 sparse:0 filled:150 filled:0")
#   LONG_SIZE       each stripe file of the long scans (default 1G)
#   LONG_CASES      the long scans' cases, EVENT:LIMIT, of the events quiet
#                   (none), hog, raise (to 512M), lower (to 64M), reader and
#                   cached (default "quiet:none quiet:256M hog:256M
#                   quiet:512M raise:64M quiet:64M lower:512M reader:none
#                   cached:none")
#   LONG_AT         when the event comes, in seconds (default 3)
#   LONG_HOG        what the other program takes, in MiB (default 220)
#   LONG_PACE       how often member 0's read position is sampled in the
#                   long scans, in seconds (default 5)
#   PAGECACHE_SIZE PAGECACHE_LIMIT PAGECACHE_WORKING   the page-cache
#                   model's stripe files, its memory cgroup's limit, and
#                   the other program's working set (defaults 512M, 1G,
#                   400M); the heads cached are RERUN_HEAD long
#   RECLAIMER       the machine's proactive reclaim (DAMON's kdamonds):
#                   as it is (default), or paused, each running context
#                   paused for the run and let go again at its end
#   STRIPESCAN      the program to measure (default: built from this tree)
#   COMPARE         more builds to measure beside it, e.g. older ones,
#                   separated by spaces
set -euo pipefail

rounds=${1:-5}
top=$(cd "$(dirname "$0")/.." && pwd)
one_size=${ONE_DISK_SIZE:-128M}
seek_ms=${SEEK_MS:-10}
mbps=${MBPS:-150}
depth=${DEPTH:-32}
limits=${LIMITS:-none 256M 128M 64M 32M 16M}
fast_size=${FAST_SIZE:-224M}
fast_request_kb=${FAST_REQUEST_KB:-}
own_size=${OWN_SIZE:-512M}
own_limits=${OWN_LIMITS:-none 64M}
five_size=${FIVE_DISK_SIZE:-512M}
five_runs=${FIVE_RUNS:-sparse:120 sparse:0 filled:150 filled:0}
models=${MODELS:-one two bad rerun fast own five fivefuse pagecache}
long_size=${LONG_SIZE:-1G}
long_cases=${LONG_CASES:-quiet:none quiet:256M hog:256M quiet:512M raise:64M quiet:64M lower:512M reader:none cached:none}
long_at=${LONG_AT:-3}
long_hog=${LONG_HOG:-220}
long_pace=${LONG_PACE:-5}
pc_size=${PAGECACHE_SIZE:-512M}
pc_limit=${PAGECACHE_LIMIT:-1G}
pc_working=${PAGECACHE_WORKING:-400M}
conditions=${CONDITIONS:-answers missing refused unseen blind}
two_limits=${TWO_LIMITS:-128M}
bad_at=${BAD_AT:-32M}
bad_len=${BAD_LEN:-16M}
fail_ms=${FAIL_MS:-1000}
rerun_head=${RERUN_HEAD:-$(((22 << 20) + (192 << 10)))}
rerun_after=${RERUN_AFTER:-1s}
seed=${SEED:-}
reclaimer=${RECLAIMER:-as}
# awk seeds its generator with at most 2^31 - 1: mawk holds every larger
# seed at that, and half the seeds drawn from four random bytes drew the
# one model.
if [ "$seed" = random ]; then
	seed=$(od -An -N4 -tu4 /dev/urandom | awk '{ print $1 % 2147483647 }')
fi
if [ -n "$seed" ]; then
	[[ "$seed" =~ ^[0-9]{1,10}$ ]] && [ "$seed" -le 2147483647 ] ||
		die "SEED must be a number up to 2147483647, or random"
	read -r seek_ms mbps one_size < <(awk -v s="$seed" 'BEGIN {
		srand(s)
		printf "%d %d %dM\n", 6 + int(rand() * 11), 100 + int(rand() * 151), 96 + 16 * int(rand() * 11)
	}')
fi

. "$top/bench/common.sh"

[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -ge 5 ] || die "rounds must be 5 or more"
[ "$(id -u)" -eq 0 ] || die "the disk models need root (FUSE options, loop devices, cgroups)"
one_bytes=$(numfmt --from=iec "$one_size") || die "not a size: $one_size"
five_bytes=$(numfmt --from=iec "$five_size") || die "not a size: $five_size"
fast_bytes=$(numfmt --from=iec "$fast_size") || die "not a size: $fast_size"
[[ "$fast_request_kb" =~ ^([1-9][0-9]*)?$ ]] || die "not a request size in KiB: $fast_request_kb"
own_bytes=$(numfmt --from=iec "$own_size") || die "not a size: $own_size"
pc_bytes=$(numfmt --from=iec "$pc_size") || die "not a size: $pc_size"
long_bytes=$(numfmt --from=iec "$long_size") || die "not a size: $long_size"
for c in $long_cases; do
	case ${c%%:*} in quiet | hog | raise | lower | reader | cached) ;; *) die "unknown event: $c" ;; esac
	[ "${c#*:}" = none ] || numfmt --from=iec "${c#*:}" >/dev/null || die "not a limit: $c"
done
[[ "$long_at" =~ ^[0-9]+$ ]] && [[ "$long_hog" =~ ^[0-9]+$ ]] && [[ "$long_pace" =~ ^[1-9][0-9]*$ ]] ||
	die "LONG_AT, LONG_HOG and LONG_PACE must be numbers"
pc_working_bytes=$(numfmt --from=iec "$pc_working") || die "not a size: $pc_working"
numfmt --from=iec "$pc_limit" >/dev/null || die "not a limit: $pc_limit"
for l in $limits $own_limits $two_limits; do
	[ "$l" = none ] || numfmt --from=iec "$l" >/dev/null || die "not a limit: $l"
done
for c in $conditions; do
	case $c in answers | missing | refused | unseen | blind) ;; *) die "unknown condition: $c" ;; esac
done
for m in $models; do
	case $m in one | two | bad | rerun | fast | own | five | fivefuse | pagecache | long) ;; *) die "unknown model: $m" ;; esac
done
bad_at_bytes=$(numfmt --from=iec "$bad_at") || die "not a size: $bad_at"
bad_len_bytes=$(numfmt --from=iec "$bad_len") || die "not a size: $bad_len"
[[ "$fail_ms" =~ ^[0-9]+$ ]] && [ "$fail_ms" -gt 0 ] || die "FAIL_MS must be a number of milliseconds"
rerun_head=$(numfmt --from=iec "$rerun_head") || die "not a size: $rerun_head"

# What the benchmark needs beyond the build: FUSE's library and tools for
# the one-disk model, losetup and blockdev for the five, mkfs.ext4 for
# the fast one.
sh "$top/scripts/install-deps" bench

program_under_test
tools=(stripescan)
read -r -a compares <<<"${COMPARE:-}"
for i in "${!compares[@]}"; do
	[ -x "${compares[i]}" ] || die "no program at ${compares[i]}"
	tools+=("compare$i")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/stripescan-disks-XXXXXX")
mnt=$work/mnt
model_mounts=()
model_pids=()
event_pids=()
loops=()
mounts=()
cgroup=
memcg=
io_enabled=
memory_enabled=
paused_contexts=()
# Removing a cgroup lifts its limits; a run cut short by an interrupt may
# still be inside it.
remove_cgroup() {
	local i
	[ -n "$1" ] && [ -d "$1" ] || return 0
	xargs -r kill <"$1/cgroup.procs" 2>/dev/null || true
	for i in 1 2 3 4 5 6 7 8 9 10; do
		rmdir "$1" 2>/dev/null && break
		sleep 0.2
	done
}
cleanup() {
	local d i
	for d in "${model_mounts[@]}"; do
		if mountpoint -q "$d" 2>/dev/null; then
			fusermount3 -u "$d" 2>/dev/null || umount -l "$d" 2>/dev/null || true
		fi
	done
	for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
		umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
	done
	for d in "${event_pids[@]}" "${model_pids[@]}"; do
		kill "$d" 2>/dev/null || true
		wait "$d" 2>/dev/null || true
	done
	for d in "${loops[@]}"; do
		losetup -d "$d" 2>/dev/null || true
	done
	remove_cgroup "$cgroup"
	remove_cgroup "$memcg"
	if [ -n "$io_enabled" ]; then
		echo -io >"$io_enabled" 2>/dev/null || true
	fi
	if [ -n "$memory_enabled" ]; then
		echo -memory >"$memory_enabled" 2>/dev/null || true
	fi
	for d in "${paused_contexts[@]}"; do
		reclaim_pause "$d" N 2>/dev/null || true
	done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Wall and system time that "$@" takes, in nanoseconds, on one line.
timed() {
	local TIMEFORMAT='%3R %3S' t
	t=$( { time "$@" >/dev/null 2>&1 || true; } 2>&1 )
	awk '{ printf "%.0f %.0f\n", $1 * 1e9, $2 * 1e9 }' <<<"$t"
}
median() { quartiles | awk '{ print $2 }'; }
# The first CPU this script may run on, for the five cats that share one.
first_cpu() { awk '/^Cpus_allowed_list:/ { split($2, first, "[,-]"); print first[1] }' /proc/self/status; }
program() { case $1 in stripescan) echo "$exe" ;; compare*) echo "${compares[${1#compare}]}" ;; esac; }
# The tools of round N: cat first, then the others in an order turned by
# one each round. A tool run just after another can find the machine in a
# state that one left (the page cache that cat filled being freed, a
# CPU's caches); turning the whole order kept each tool behind the same
# one, and the tool just after cat was the slower, whichever build it was.
in_turn() {
	local n=$1 i; shift
	local t=("${@:2}")
	echo "$1"
	for ((i = 0; i < ${#t[@]}; i++)); do echo "${t[(i + n) % ${#t[@]}]}"; done
}
label() {
	case $1 in
	cat) echo 'cat, one after another' ;;
	cats) echo 'five cats in parallel' ;;
	cats1) echo 'five cats on one CPU' ;;
	lockstep) echo 'plain lock-step loop' ;;
	compare*) echo "compare ($(basename "${compares[${1#compare}]}"))" ;;
	*) echo "$1" ;;
	esac
}

# A table: a header of column names, then rows of a first column, a
# label, the wall times' quartiles, the peer's median wall time, and the
# median of an extra column (seeks, system time).
header() {	# first-column extra-column peer
	printf '| %-7s | %-26s | %8s | %9s | %8s | %8s |\n' "$1" tool seconds spread "vs $3" "$2"
	printf '|---------|----------------------------|----------|-----------|----------|----------|\n'
}
row() {	# first label q1 median q3 peer extra
	awk -v f="$1" -v t="$2" -v lo="$3" -v ns="$4" -v hi="$5" -v peer="$6" -v x="$7" 'BEGIN {
		printf "| %-7s | %-26s | %8.3f | %8.1f%% | %8.3f | %8s |\n", f, t, ns / 1e9,
		    100 * (hi - lo) / ns, ns / peer, x
	}'
}
seconds() { awk '{ printf "%.3f", $1 / 1e9 }'; }
# Drops what the page cache holds of the files, before a run and outside
# its time. An open on the FUSE model drops it too, but inside the time
# of whoever runs next: cat and the plain loop leave the set cached and
# the scan does not, and that drop took some 0.13 s of a scan of 640 MiB
# from the tool that ran after one of them.
cold() { local f; for f; do dd if="$f" iflag=nocache count=0 status=none; done; }

# The memory cgroup that runs are limited in: v2 where the memory
# controller is on the unified hierarchy, else v1.
memkind=
memcg_make() {
	local v2root=/sys/fs/cgroup v1root=/sys/fs/cgroup/memory
	if grep -qw memory "$v2root/cgroup.controllers" 2>/dev/null; then
		if ! grep -qw memory "$v2root/cgroup.subtree_control"; then
			echo +memory >"$v2root/cgroup.subtree_control" 2>/dev/null || return 1
			memory_enabled=$v2root/cgroup.subtree_control
		fi
		memkind=v2
		memcg=$v2root/stripescan-bench-mem-$$
	elif [ -f "$v1root/memory.limit_in_bytes" ]; then
		memkind=v1
		memcg=$v1root/stripescan-bench-mem-$$
	else
		return 1
	fi
	mkdir "$memcg" || { memcg=; return 1; }
}
memcg_limit() {	# none or a size; "running": as a running scan sees it, not emptied first
	local bytes=-1
	[ "$1" = none ] || bytes=$(numfmt --from=iec "$1")
	if [ "$memkind" = v2 ]; then
		[ "$bytes" = -1 ] && bytes=max
		echo "$bytes" >"$memcg/memory.max"
	else
		# What the last run left charged would keep a lower limit
		# from being set.
		[ "${2:-}" = running ] || echo 0 >"$memcg/memory.force_empty" 2>/dev/null || true
		echo "$bytes" >"$memcg/memory.limit_in_bytes"
	fi
}
in_memcg() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$memcg" "$@"; }

# The one-disk model mounted at $1, its files of $2 bytes, with any
# further options for it; returns once its files are there.
model_start() {
	local at=$1 bytes=$2 i
	shift 2
	if [ ! -x "$work/diskmodel" ]; then
		gcc -O2 -Wall $(pkg-config --cflags fuse3) "$top/bench/diskmodel.c" \
			-o "$work/diskmodel" $(pkg-config --libs fuse3) -lpthread || return 1
	fi
	mkdir -p "$at"
	"$work/diskmodel" --size "$bytes" --seek-ms "$seek_ms" --mbps "$mbps" \
		--depth "$depth" "$@" "$at" 2>"$at.log" &
	model_pids+=($!)
	model_mounts+=("$at")
	for i in $(seq 50); do
		[ -f "$at/set-4" ] && return 0
		sleep 0.1
	done
	note "the FUSE mount failed: $(cat "$at.log")"
	return 1
}
model_stop() {	# mount point
	local i
	fusermount3 -u "$1"
	for i in "${!model_mounts[@]}"; do
		if [ "${model_mounts[i]}" = "$1" ]; then
			wait "${model_pids[i]}" 2>/dev/null || true
			unset 'model_mounts[i]' 'model_pids[i]'
		fi
	done
	sed 's/^/model total: /' "$1.log"
}
model_stats() { cat "$1/stats"; }	# requests R seeks S bytes B failed F repeated P busy_ms M short H
# Of the model's counts between two readings and a tool's time in ns
# between them: seeks, short requests, and the time the disk sat idle
# while the tool ran (ms).
counts() { awk -v ns="$3" '{ a[NR] = $0 } END {
	split(a[1], x); split(a[2], y)
	printf "%d %d %.0f\n", y[4] - x[4], y[14] - x[14], ns / 1e6 - (y[12] - x[12])
}' <<<"$1"$'\n'"$2"; }

# The helpers that make the platform conditions, built once: a seccomp
# filter that refuses calls (tests/refuse.c), and a private mount
# namespace without the cgroup mounts, where the limits still hold but
# cannot be read.
conditions_built() {
	[ -x "$work/refuse" ] || gcc -O2 -Wall "$top/tests/refuse.c" -o "$work/refuse" || return 1
	printf '%s\n' '#!/bin/sh' \
		'exec unshare --mount --propagation private sh -c '"'"'' \
		'	awk "\$0 ~ / - cgroup2? / { print \$5 }" /proc/self/mountinfo | sort -r |' \
		'		while read -r m; do umount -l "$m"; done' \
		'	exec "$@"'"'"' sh "$@"' >"$work/hide-cgroups"
	chmod +x "$work/hide-cgroups"
}
# The command words that run a program under condition $1, one a line.
condition_wrap() {
	case $1 in
	answers) ;;
	missing) printf '%s\n' "$work/refuse" cachestat:ENOSYS ;;
	refused) printf '%s\n' "$work/refuse" cachestat:EPERM ;;
	unseen) printf '%s\n' "$work/hide-cgroups" ;;
	blind) printf '%s\n' "$work/hide-cgroups" "$work/refuse" cachestat,mincore:EPERM ;;
	esac
}
condition_label() {
	case $1 in
	answers) echo 'the limit read, cachestat answers' ;;
	missing) echo 'the limit read, cachestat missing (ENOSYS)' ;;
	refused) echo 'the limit read, cachestat refused (EPERM)' ;;
	unseen) echo 'the limit unseen (cgroup mounts hidden), cachestat answers' ;;
	blind) echo 'the limit unseen, cachestat and mincore refused (EPERM)' ;;
	esac
}
# Sets run_limits to the limits given, but where there is no memory
# cgroup to none alone.
usable_limits() {	# limits title
	run_limits=$1
	if [ "$1" != none ] && [ -z "$memcg" ] && ! memcg_make; then
		note "$2: no memory cgroup here; run without limits only"
		run_limits=none
	fi
}
inside() { if [ -n "$memcg" ]; then in_memcg "$@"; else "$@"; fi; }

one_disk() {
	local files=() t r s0 s1 ns sys limit cond ra_kb run_limits
	local -a wrap
	local -A samples=() seeks=()
	[ -e /dev/fuse ] || { note "one disk: skipped, no /dev/fuse"; return; }
	conditions_built || { note "one disk: skipped, the condition helpers do not build"; return; }
	model_start "$mnt" "$one_bytes" || { note "one disk: skipped"; return; }
	files=("$mnt"/set-{0..4})
	ra_kb=$(cat "/sys/class/bdi/$(stat -c '%Hd:%Ld' "$mnt")/read_ahead_kb" 2>/dev/null || echo '?')
	usable_limits "$limits" 'one disk'

	# Every open of a file on the model drops what the page cache holds
	# of it, so each run starts cold.
	count_seeks() { model_stats "$mnt" | awk '{ print $4 }'; }
	for cond in $conditions; do
		mapfile -t wrap < <(condition_wrap "$cond")
		for limit in $run_limits; do
			[ -z "$memcg" ] || memcg_limit "$limit"
			for ((r = 1; r <= rounds; r++)); do
				if [ -t 2 ]; then printf 'one disk, %s, limit %s: round %d of %d\r' "$cond" "$limit" "$r" "$rounds" >&2; fi
				for t in $(in_turn "$r" cat "${tools[@]}"); do
					cold "${files[@]}"
					s0=$(count_seeks)
					if [ "$t" = cat ]; then
						read -r ns sys < <(timed inside sh -c 'cat "$@" >/dev/null' sh "${files[@]}")
					else
						read -r ns sys < <(timed inside "${wrap[@]}" "$(program "$t")" "$mnt/set")
					fi
					s1=$(count_seeks)
					samples[$cond,$limit,$t]+="$ns "
					seeks[$cond,$limit,$t]+="$((s1 - s0)) "
				done
			done
		done
		[ -z "$memcg" ] || memcg_limit none
		if [ -t 2 ]; then printf '%*s\r' 70 '' >&2; fi

		printf '\none rotating disk, all five stripe files on it (FUSE model)\n'
		printf 'files 5 x %s, seek %s ms, %s MB/s, queue depth %s, readahead %s KiB, %d rounds, cold\n' \
			"$one_size" "$seek_ms" "$mbps" "$depth" "$ra_kb" "$rounds"
		printf 'limit: the memory cgroup (%s) each run is in; %s\n\n' "${memkind:-none}" "$(condition_label "$cond")"
		header limit seeks cat
		for limit in $run_limits; do
			local peer
			peer=$(printf '%s\n' ${samples[$cond,$limit,cat]} | median)
			for t in cat "${tools[@]}"; do
				read -r q1 med q3 < <(printf '%s\n' ${samples[$cond,$limit,$t]} | quartiles)
				row "$limit" "$(label "$t")" "$q1" "$med" "$q3" "$peer" \
					"$(printf '%s\n' ${seeks[$cond,$limit,$t]} | median)"
			done
		done
	done
	model_stop "$mnt"
}

# Two stripe sets, each on a model disk of its own, scanned at once in
# one memory cgroup, against two cats at once run the same way.
two_disks() {
	local a=$work/two-a b=$work/two-b t r ns sys limit s0 s1 run_limits
	local -A samples=() seeks=()
	[ -e /dev/fuse ] || { note "two disks: skipped, no /dev/fuse"; return; }
	model_start "$a" "$one_bytes" && model_start "$b" "$one_bytes" ||
		{ note "two disks: skipped"; return; }
	usable_limits "$two_limits" 'two disks'
	both() {	# program, or cat
		if [ "$1" = cat ]; then
			inside sh -c 'cat "$0"/set-[0-4] >/dev/null' "$a" &
			inside sh -c 'cat "$0"/set-[0-4] >/dev/null' "$b" &
		else
			inside "$1" "$a/set" &
			inside "$1" "$b/set" &
		fi
		wait
	}
	count_seeks() { { model_stats "$a"; model_stats "$b"; } | awk '{ s += $4 } END { print s }'; }
	for limit in $run_limits; do
		[ -z "$memcg" ] || memcg_limit "$limit"
		for ((r = 1; r <= rounds; r++)); do
			if [ -t 2 ]; then printf 'two disks, limit %s: round %d of %d\r' "$limit" "$r" "$rounds" >&2; fi
			for t in cat "${tools[@]}"; do
				cold "$a"/set-{0..4} "$b"/set-{0..4}
				s0=$(count_seeks)
				if [ "$t" = cat ]; then
					read -r ns sys < <(timed both cat)
				else
					read -r ns sys < <(timed both "$(program "$t")")
				fi
				s1=$(count_seeks)
				samples[$limit,$t]+="$ns "
				seeks[$limit,$t]+="$((s1 - s0)) "
			done
		done
	done
	[ -z "$memcg" ] || memcg_limit none
	if [ -t 2 ]; then printf '%*s\r' 60 '' >&2; fi

	printf '\ntwo rotating disks, a stripe set on each (FUSE models), two scans at once in one memory cgroup\n'
	printf 'files 2 x 5 x %s, seek %s ms, %s MB/s, queue depth %s, %d rounds, cold; against two cats at once\n\n' \
		"$one_size" "$seek_ms" "$mbps" "$depth" "$rounds"
	header limit seeks cats
	for limit in $run_limits; do
		local peer
		peer=$(printf '%s\n' ${samples[$limit,cat]} | median)
		for t in cat "${tools[@]}"; do
			read -r q1 med q3 < <(printf '%s\n' ${samples[$limit,$t]} | quartiles)
			row "$limit" "$([ "$t" = cat ] && echo 'two cats at once' || label "$t")" \
				"$q1" "$med" "$q3" "$peer" "$(printf '%s\n' ${seeks[$limit,$t]} | median)"
		done
	done
	model_stop "$b"
	model_stop "$a"
}

# The one disk with a bad patch in stripe file 2: the count, the time,
# and the requests that failed, with those that touched a range that had
# failed before in the same scan.
bad_patch() {
	local t r s0 s1 took report
	local -A samples=() counts=() failed=() repeated=()
	[ -e /dev/fuse ] || { note "bad patch: skipped, no /dev/fuse"; return; }
	lockstep_built || { note "bad patch: skipped, the lock-step loop does not build"; return; }
	model_start "$mnt" "$one_bytes" --bad-file 2 --bad-at "$bad_at_bytes" \
		--bad-len "$bad_len_bytes" --fail-ms "$fail_ms" || { note "bad patch: skipped"; return; }
	field() { awk -v n="$1" '{ print $n }'; }
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf 'bad patch: round %d of %d\r' "$r" "$rounds" >&2; fi
		for t in lockstep "${tools[@]}"; do
			cold "$mnt"/set-{0..4}
			s0=$(model_stats "$mnt")
			local TIMEFORMAT='%3R'
			if [ "$t" = lockstep ]; then
				took=$( { time "$work/lockstep" "$mnt/set" >"$work/report" 2>&1; } 2>&1 )
			else
				took=$( { time "$(program "$t")" "$mnt/set" >"$work/report" 2>&1; } 2>&1 )
			fi
			s1=$(model_stats "$mnt")
			report=$(tr -c '0-9\n' ' ' <"$work/report" | awk '{ print $1 }')
			samples[$t]+="$(awk -v s="$took" 'BEGIN { printf "%.0f", s * 1e9 }') "
			counts[$t]+="$report "
			failed[$t]+="$(($(field 8 <<<"$s1") - $(field 8 <<<"$s0"))) "
			repeated[$t]+="$(($(field 10 <<<"$s1") - $(field 10 <<<"$s0"))) "
		done
	done
	if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi

	printf '\none rotating disk with a bad patch in stripe file 2 (FUSE model)\n'
	printf 'files 5 x %s, seek %s ms, %s MB/s, the patch %s at %s, each failing request %s ms, %d rounds, cold\n\n' \
		"$one_size" "$seek_ms" "$mbps" "$bad_len" "$bad_at" "$fail_ms" "$rounds"
	printf '| %-26s | %8s | %9s | %8s | %8s | %8s | %8s |\n' tool seconds spread 'vs loop' count failed repeated
	printf '|----------------------------|----------|-----------|----------|----------|----------|----------|\n'
	local peer
	peer=$(printf '%s\n' ${samples[lockstep]} | median)
	for t in lockstep "${tools[@]}"; do
		read -r q1 med q3 < <(printf '%s\n' ${samples[$t]} | quartiles)
		awk -v t="$(label "$t")" -v lo="$q1" -v ns="$med" -v hi="$q3" -v peer="$peer" \
		    -v c="$(printf '%s\n' ${counts[$t]} | median)" \
		    -v f="$(printf '%s\n' ${failed[$t]} | median)" \
		    -v p="$(printf '%s\n' ${repeated[$t]} | median)" 'BEGIN {
			printf "| %-26s | %8.3f | %8.1f%% | %8.3f | %8s | %8s | %8s |\n", t, ns / 1e9,
			    100 * (hi - lo) / ns, ns / peer, c, f, p
		}'
	done
	model_stop "$mnt"
}

# The one disk run again over cached heads, as a scan stopped early, a
# copy or a checksum leaves them: before every run of each tool, the
# files' pages are dropped and their heads cached again, by dd to an
# offset that is no multiple of a run, or by a scan stopped with SIGINT.
rerun_heads() {
	local t r s0 s1 ns sys start sk sh idl
	local -A samples=() seeks=() idle=()
	[ -e /dev/fuse ] || { note "rerun: skipped, no /dev/fuse"; return; }
	model_start "$mnt" "$one_bytes" --keep-cache 1 || { note "rerun: skipped"; return; }
	heads() {	# dd or stopped
		local i
		for i in 0 1 2 3 4; do dd if="$mnt/set-$i" iflag=nocache count=0 status=none; done
		if [ "$1" = dd ]; then
			for i in 0 1 2 3 4; do head -c "$rerun_head" "$mnt/set-$i" >/dev/null; done
		else
			timeout -s INT "$rerun_after" "$exe" "$mnt/set" 2>/dev/null || true
		fi
	}
	for start in dd stopped; do
		for ((r = 1; r <= rounds; r++)); do
			if [ -t 2 ]; then printf 'rerun, %s: round %d of %d\r' "$start" "$r" "$rounds" >&2; fi
			for t in cat "${tools[@]}"; do
				heads "$start"
				s0=$(model_stats "$mnt")
				if [ "$t" = cat ]; then
					read -r ns sys < <(timed sh -c 'cat "$@" >/dev/null' sh "$mnt"/set-{0..4})
				else
					read -r ns sys < <(timed "$(program "$t")" "$mnt/set")
				fi
				s1=$(model_stats "$mnt")
				read -r sk sh idl < <(counts "$s0" "$s1" "$ns")
				samples[$start,$t]+="$ns "
				seeks[$start,$t]+="$sk "
				idle[$start,$t]+="$idl "
			done
		done
	done
	if [ -t 2 ]; then printf '%*s\r' 60 '' >&2; fi

	printf '\none rotating disk, run again over cached heads (FUSE model)\n'
	printf 'files 5 x %s, seek %s ms, %s MB/s, %d rounds, no memory limit; heads: dd of %s a file, or a scan stopped after %s\n\n' \
		"$one_size" "$seek_ms" "$mbps" "$rounds" "$(numfmt --to=iec "$rerun_head")" "$rerun_after"
	header heads 'seeks, idle s' cat
	for start in dd stopped; do
		local peer
		peer=$(printf '%s\n' ${samples[$start,cat]} | median)
		for t in cat "${tools[@]}"; do
			read -r q1 med q3 < <(printf '%s\n' ${samples[$start,$t]} | quartiles)
			row "$start" "$(label "$t")" "$q1" "$med" "$q3" "$peer" \
				"$(printf '%s\n' ${seeks[$start,$t]} | median), $(printf '%s\n' ${idle[$start,$t]} | median |
				awk '{ printf "%.2f", $1 / 1e3 }')"
		done
	done
	model_stop "$mnt"
}

# Cold runs of the plain lock-step loop, cat, and the programs under
# test over the five files $1-0 to $1-4, the files' pages dropped before
# every run, under each memory limit in $3 (none: no cgroup); a table
# headed by $2.
cold_table() {
	local base=$1 title=$2 run_limits=$3 limit i t r ns sys
	local -A samples=() systimes=()
	if [ "$run_limits" != none ] && [ -z "$memcg" ] && ! memcg_make; then
		note "$title: no memory cgroup here; run without limits only"
		run_limits=none
	fi
	inside() { if [ "$limit" != none ]; then in_memcg "$@"; else "$@"; fi; }
	for limit in $run_limits; do
		[ "$limit" = none ] || memcg_limit "$limit"
		for ((r = 1; r <= rounds; r++)); do
			if [ -t 2 ]; then printf '%s, limit %s: round %d of %d\r' "$title" "$limit" "$r" "$rounds" >&2; fi
			for t in lockstep cat "${tools[@]}"; do
				cold "$base"-{0..4}
				case $t in
				lockstep) read -r ns sys < <(timed inside "$work/lockstep" "$base") ;;
				cat) read -r ns sys < <(timed inside sh -c 'cat "$@" >/dev/null' sh "$base"-{0..4}) ;;
				*) read -r ns sys < <(timed inside "$(program "$t")" "$base") ;;
				esac
				samples[$limit,$t]+="$ns "
				systimes[$limit,$t]+="$sys "
			done
		done
		[ "$limit" = none ] || memcg_limit none
	done
	if [ -t 2 ]; then printf '%*s\r' 60 '' >&2; fi
	header limit 'sys s' loop
	for limit in $run_limits; do
		local peer
		peer=$(printf '%s\n' ${samples[$limit,lockstep]} | median)
		for t in lockstep cat "${tools[@]}"; do
			read -r q1 med q3 < <(printf '%s\n' ${samples[$limit,$t]} | quartiles)
			row "$limit" "$(label "$t")" "$q1" "$med" "$q3" "$peer" \
				"$(printf '%s\n' ${systimes[$limit,$t]} | median | seconds)"
		done
	done
}

lockstep_built() {
	[ -x "$work/lockstep" ] || gcc -O2 -Wall "$top/bench/lockstep.c" -o "$work/lockstep"
}

fast_disk() {
	local i dev queue fs=$work/fast
	[ -e /dev/loop-control ] || { note "fast disk: skipped, no loop devices"; return; }
	lockstep_built || { note "fast disk: skipped, the lock-step loop does not build"; return; }
	mkdir -p "$work/tmpfs" "$fs"
	mount -t tmpfs -o size=$((5 * fast_bytes + (256 << 20))) stripescan-bench "$work/tmpfs" ||
		{ note "fast disk: skipped, cannot mount a tmpfs"; return; }
	mounts+=("$work/tmpfs")
	truncate -s $((5 * fast_bytes + (128 << 20))) "$work/tmpfs/disk"
	mkfs.ext4 -q -F "$work/tmpfs/disk" || { note "fast disk: skipped, mkfs.ext4 failed"; return; }
	dev=$(losetup --find --show "$work/tmpfs/disk") ||
		{ note "fast disk: skipped, cannot attach a loop device"; return; }
	loops+=("$dev")
	queue=/sys/block/${dev#/dev/}/queue
	if [ -n "$fast_request_kb" ]; then
		echo "$fast_request_kb" >"$queue/max_sectors_kb" ||
			{ note "fast disk: skipped, the loop device takes no request of $fast_request_kb KiB"; return; }
	fi
	mount "$dev" "$fs" || { note "fast disk: skipped, cannot mount $dev"; return; }
	mounts+=("$fs")
	for i in 0 1 2 3 4; do
		head -c "$fast_bytes" /dev/urandom >"$fs/set-$i"
	done
	sync "$fs"/set-*

	printf '\none fast disk, all five stripe files on it (ext4 on a loop device over tmpfs)\n'
	printf 'files 5 x %s, readahead %s KiB, requests up to %s KiB, %d rounds, cold (the files'"'"' pages dropped)\n\n' \
		"$fast_size" "$(($(blockdev --getra "$dev") / 2))" "$(cat "$queue/max_sectors_kb")" "$rounds"
	cold_table "$fs/set" 'fast disk' none
	umount "$fs"
	losetup -d "$dev"
	loops=()
	umount "$work/tmpfs"
	mounts=()
}

# The disk this machine's $TMPDIR is on, as it is: a virtual disk may
# answer from its host's cache one run and from the host's disk the next.
own_disk() {
	local i
	lockstep_built || { note "own disk: skipped, the lock-step loop does not build"; return; }
	for i in 0 1 2 3 4; do
		head -c "$own_bytes" /dev/urandom >"$work/own-$i"
	done
	sync "$work"/own-*
	printf '\nthis machine'"'"'s own disk, all five stripe files on it (%s, under %s)\n' \
		"$(df --output=fstype "$work" | tail -n 1 | tr -d ' ')" "${TMPDIR:-/tmp}"
	printf 'files 5 x %s, readahead %s KiB, %d rounds, cold (the files'"'"' pages dropped)\n\n' \
		"$own_size" "$(cat "/sys/class/bdi/$(stat -c '%Hd:%Ld' "$work")/read_ahead_kb" 2>/dev/null || echo '?')" "$rounds"
	cold_table "$work/own" 'own disk' "$own_limits"
	rm -f "$work"/own-*
}

five_disks() {
	local i d r t ns sys setting backing rate cpu
	local -A samples=() systimes=()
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

	# Each run starts in the block cgroup, with the devices' pages
	# dropped (those five devices only).
	inside() { sh -c 'echo $$ >"$0/cgroup.procs" && exec "$@"' "$cgroup" "$@"; }
	run_cats() { for d in "${loops[@]}"; do inside cat "$d" >/dev/null & done; wait; }
	# The same five cats sharing one CPU, as the scan's one thread does:
	# where copying the pages out costs the CPU more than the disks take
	# to deliver them, this is the limit for any one reader.
	cpu=$(first_cpu)
	run_cats1() { for d in "${loops[@]}"; do inside taskset -c "$cpu" cat "$d" >/dev/null & done; wait; }
	throttle() {	# MB/s, 0 for none
		local majmin
		for d in "${loops[@]}"; do
			majmin=$(printf '%d:%d' "0x$(stat -c %t "$d")" "0x$(stat -c %T "$d")")
			if [ "$kind" = v2 ]; then
				if [ "$1" -gt 0 ]; then echo "$majmin rbps=$(($1 * 1000000))"; else echo "$majmin rbps=max"; fi >"$cgroup/io.max"
			else
				echo "$majmin $(($1 * 1000000))" >"$cgroup/blkio.throttle.read_bps_device"
			fi
		done
	}
	attach() {	# sparse or filled
		for d in "${loops[@]}"; do losetup -d "$d"; done
		loops=()
		for i in 0 1 2 3 4; do
			rm -f "$work/disk$i" "$work/set-$i"
			if [ "$1" = filled ]; then
				head -c "$five_bytes" /dev/urandom >"$work/disk$i"
			else
				truncate -s "$five_bytes" "$work/disk$i"
			fi
		done
		sync "$work"/disk*
		for i in 0 1 2 3 4; do
			# Read-only, and direct I/O so that the backing file's page
			# cache does not stand in for the disk.
			d=$(losetup --find --show --read-only --direct-io=on "$work/disk$i" 2>/dev/null) ||
				{ note "five disks: cannot attach a loop device"; return 1; }
			loops+=("$d")
			blockdev --setra 256 "$d"
			ln -s "$d" "$work/set-$i"
		done
	}

	local attached=
	for setting in $five_runs; do
		backing=${setting%%:*} rate=${setting#*:}
		if [ "$backing" != "$attached" ]; then
			attach "$backing" || return
			attached=$backing
		fi
		throttle "$rate"
		for ((r = 1; r <= rounds; r++)); do
			if [ -t 2 ]; then printf 'five disks, %s: round %d of %d\r' "$setting" "$r" "$rounds" >&2; fi
			for t in cats cats1 "${tools[@]}"; do
				cold "${loops[@]}"
				case $t in
				cats) read -r ns sys < <(timed run_cats) ;;
				cats1) read -r ns sys < <(timed run_cats1) ;;
				*) read -r ns sys < <(timed inside "$(program "$t")" "$work/set") ;;
				esac
				samples[$setting,$t]+="$ns "
				systimes[$setting,$t]+="$sys "
			done
		done
		throttle 0
	done
	if [ -t 2 ]; then printf '%*s\r' 50 '' >&2; fi

	printf '\nfive disks, one stripe file each (loop devices, direct I/O, block cgroup %s throttle)\n' "$kind"
	printf 'disks 5 x %s, readahead %s KiB, %d rounds, cold\n' \
		"$five_size" "$(($(blockdev --getra "${loops[0]}") / 2))" "$rounds"
	printf 'backing: sparse files (answer at once) or filled with data on this machine'"'"'s disk\n\n'
	printf '| %-16s | %-26s | %8s | %9s | %8s | %8s |\n' backing tool seconds spread 'vs cats' 'sys s'
	printf '|------------------|----------------------------|----------|-----------|----------|----------|\n'
	for setting in $five_runs; do
		backing=${setting%%:*} rate=${setting#*:}
		local peer first
		first="$backing, $([ "$rate" -gt 0 ] && echo "$rate MB/s" || echo 'no limit')"
		peer=$(printf '%s\n' ${samples[$setting,cats]} | median)
		for t in cats cats1 "${tools[@]}"; do
			read -r q1 med q3 < <(printf '%s\n' ${samples[$setting,$t]} | quartiles)
			awk -v f="$first" -v t="$(label "$t")" -v lo="$q1" -v ns="$med" -v hi="$q3" -v peer="$peer" \
			    -v x="$(printf '%s\n' ${systimes[$setting,$t]} | median | seconds)" 'BEGIN {
				printf "| %-16s | %-26s | %8.3f | %8.1f%% | %8.3f | %8s |\n", f, t, ns / 1e9,
				    100 * (hi - lo) / ns, ns / peer, x
			}'
		done
	done
	for setting in $five_runs; do five_rounds "$setting"; done
}

# Every round of a five-disk run, one line each: each tool's seconds and
# the scans' against the cats on one CPU.
five_rounds() {	# setting; reads samples[setting,tool]
	local r t line
	printf '\n%s, every round (seconds; stripescan / five cats on one CPU)\n' "$1"
	for ((r = 1; r <= rounds; r++)); do
		line="round $r:"
		for t in cats cats1 ${samples[$1,lockstep]:+lockstep} "${tools[@]}"; do
			line+=" $(label "$t") $(awk -v r="$r" '{ printf "%.3f", $r / 1e9 }' <<<"${samples[$1,$t]}")"
		done
		for t in "${tools[@]}"; do
			line+=" | $t $(awk -v r="$r" 'NR == 1 { a = $r } NR == 2 { printf "%.3f", a / $r }' \
			    <<<"${samples[$1,$t]}"$'\n'"${samples[$1,cats1]}")"
		done
		echo "$line"
	done
}

# Five model disks, one stripe file on each (the FUSE model mounted five
# times, file i read from disk i), against five cats in parallel and the
# same five cats on one CPU.
five_fuse() {
	local i r t ns sys cpu set=$work/fuse5/set
	local -A samples=() systimes=()
	[ -e /dev/fuse ] || { note "five model disks: skipped, no /dev/fuse"; return; }
	lockstep_built || { note "five model disks: skipped, the lock-step loop does not build"; return; }
	mkdir -p "$work/fuse5"
	for i in 0 1 2 3 4; do
		model_start "$work/disk5-$i" "$one_bytes" || { note "five model disks: skipped"; return; }
		ln -sf "$work/disk5-$i/set-$i" "$set-$i"
	done
	cpu=$(first_cpu)
	cats() { for i in 0 1 2 3 4; do "$@" cat "$set-$i" >/dev/null & done; wait; }
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf 'five model disks: round %d of %d\r' "$r" "$rounds" >&2; fi
		for t in cats $(in_turn "$r" cats1 lockstep "${tools[@]}"); do
			cold "$set"-{0..4}
			case $t in
			cats) read -r ns sys < <(timed cats env) ;;
			cats1) read -r ns sys < <(timed cats taskset -c "$cpu") ;;
			lockstep) read -r ns sys < <(timed "$work/lockstep" "$set") ;;
			*) read -r ns sys < <(timed "$(program "$t")" "$set") ;;
			esac
			samples[fuse,$t]+="$ns "
			systimes[fuse,$t]+="$sys "
		done
	done
	if [ -t 2 ]; then printf '%*s\r' 50 '' >&2; fi
	printf '\nfive model disks, one stripe file each (the FUSE model, five mounts)\n'
	printf 'files 5 x %s, seek %s ms, %s MB/s, queue depth %s, %d rounds, cold\n\n' \
		"$one_size" "$seek_ms" "$mbps" "$depth" "$rounds"
	header disks 'sys s' cats
	local peer
	peer=$(printf '%s\n' ${samples[fuse,cats]} | median)
	for t in cats cats1 lockstep "${tools[@]}"; do
		read -r q1 med q3 < <(printf '%s\n' ${samples[fuse,$t]} | quartiles)
		row 5 "$(label "$t")" "$q1" "$med" "$q3" "$peer" \
			"$(printf '%s\n' ${systimes[fuse,$t]} | median | seconds)"
	done
	five_rounds fuse
	for i in 0 1 2 3 4; do model_stop "$work/disk5-$i" >/dev/null; done
}

# Scans of hours, shortened. Each case is an event and the limit the
# scan starts under; the event comes LONG_AT seconds into each run, of
# cat as of each build, and the table holds each beside cat under the
# same event and beside the same tool undisturbed (the quiet case at the
# limit the scan ends under), with the seconds the event cost it.
long_scans() {
	local c ev limit r t i s0 s1 ns sys sk sh idl m=$work/long
	local -A samples=() seeks=() short=() idle=()
	[ -e /dev/fuse ] || { note "long scans: skipped, no /dev/fuse"; return; }
	gcc -O2 -Wall "$top/bench/hog.c" -o "$work/hog" || { note "long scans: skipped, the hog does not build"; return; }
	[ -n "$memcg" ] || memcg_make || { note "long scans: skipped, no memory cgroup here"; return; }
	model_start "$m" "$long_bytes" --keep-cache 1 || { note "long scans: skipped"; return; }
	# Runs a tool and samples its first file's read position (its
	# descriptor 3, the first it opens): a pace that falls shows where.
	cat >"$work/paced" <<'PACED'
#!/bin/sh
# usage: paced OUT SECONDS PROGRAM ARGS...: "ms MiB" lines into OUT. The
# sampler runs beside the program and is stopped as it ends, so that
# its sleep adds nothing to the program's time.
out=$1 every=$2
shift 2
: >"$out"
"$@" &
pid=$! t0=$(date +%s%N)
while sleep "$every" && pos=$(awk '/^pos:/ { print $2; exit }' "/proc/$pid/fdinfo/3" 2>/dev/null) &&
	[ -n "$pos" ]; do
	echo "$(( ($(date +%s%N) - t0) / 1000000 )) $((pos >> 20))" >>"$out"
done &
sampler=$!
wait "$pid"
status=$?
kill "$sampler" 2>/dev/null
exit "$status"
PACED
	chmod +x "$work/paced"
	event() {
		case $1 in
		hog) in_memcg "$work/hog" "$long_hog" 4 ;;
		raise) memcg_limit 512M running ;;
		lower) memcg_limit 64M running ;;
		reader) timeout 5 dd if="$m/set-4" of=/dev/null bs=1M skip=$((long_bytes >> 21)) \
			iflag=nocache status=none ;;
		esac
	}
	local stretch=$((long_bytes >> 23))	# an eighth of each member, in MiB
	for c in $long_cases; do
		ev=${c%%:*} limit=${c#*:}
		for ((r = 1; r <= rounds; r++)); do
			if [ -t 2 ]; then printf 'long scans, %s: round %d of %d\r' "$c" "$r" "$rounds" >&2; fi
			for t in $(in_turn "$r" cat "${tools[@]}"); do
				memcg_limit "$limit"
				for i in 0 1 2 3 4; do dd if="$m/set-$i" iflag=nocache count=0 status=none; done
				if [ "$ev" = cached ]; then
					for i in 0 1 2 3 4; do
						dd if="$m/set-$i" of=/dev/null bs=1M skip=$((long_bytes >> 21)) \
							count="$stretch" status=none
					done
				fi
				s0=$(model_stats "$m")
				{ sleep "$long_at"; event "$ev" || true; } &
				event_pids+=($!)
				if [ "$t" = cat ]; then
					read -r ns sys < <(timed in_memcg sh -c 'cat "$@" >/dev/null' sh "$m"/set-{0..4})
				else
					read -r ns sys < <(timed in_memcg "$work/paced" "$work/pace-$c-$t-$r" \
						"$long_pace" "$(program "$t")" "$m/set")
				fi
				wait "${event_pids[-1]}" 2>/dev/null || true
				unset 'event_pids[-1]'
				s1=$(model_stats "$m")
				samples[$c,$t]+="$ns "
				read -r sk sh idl < <(counts "$s0" "$s1" "$ns")
				seeks[$c,$t]+="$sk "
				short[$c,$t]+="$sh "
				idle[$c,$t]+="$idl "
			done
		done
	done
	memcg_limit none
	if [ -t 2 ]; then printf '%*s\r' 60 '' >&2; fi

	printf '\nlong scans, shortened: one rotating disk (FUSE model), the event %s s in\n' "$long_at"
	printf 'files 5 x %s, seek %s ms, %s MB/s, %d rounds, cold; hog: %s MiB for 4 s; reader: dd of the middle of set-4 for 5 s; cached: %s MiB of each member from its middle\n\n' \
		"$long_size" "$seek_ms" "$mbps" "$rounds" "$long_hog" "$stretch"
	printf '| %-12s | %-26s | %8s | %9s | %8s | %9s | %8s | %8s | %6s | %6s |\n' case tool seconds spread 'vs cat' 'vs quiet' 'cost s' seeks short 'idle s'
	printf '|--------------|----------------------------|----------|-----------|----------|-----------|----------|----------|--------|--------|\n'
	for c in $long_cases; do
		local peer ref q=
		ev=${c%%:*} limit=${c#*:}
		case $ev in
		quiet) ;;
		raise) q=quiet:512M ;;
		lower) q=quiet:64M ;;
		*) q=quiet:$limit ;;
		esac
		peer=$(printf '%s\n' ${samples[$c,cat]} | median)
		for t in cat "${tools[@]}"; do
			read -r q1 med q3 < <(printf '%s\n' ${samples[$c,$t]} | quartiles)
			ref=
			[ -z "$q" ] || [ -z "${samples[$q,$t]:-}" ] || ref=$(printf '%s\n' ${samples[$q,$t]} | median)
			awk -v c="$c" -v t="$(label "$t")" -v lo="$q1" -v ns="$med" -v hi="$q3" -v peer="$peer" \
			    -v ref="$ref" -v s="$(printf '%s\n' ${seeks[$c,$t]} | median)" \
			    -v sh="$(printf '%s\n' ${short[$c,$t]} | median)" \
			    -v idle="$(printf '%s\n' ${idle[$c,$t]} | median)" 'BEGIN {
				printf "| %-12s | %-26s | %8.3f | %8.1f%% | %8.3f | %9s | %8s | %8s | %6s | %6.2f |\n", c, t, ns / 1e9,
				    100 * (hi - lo) / ns, ns / peer, ref ? sprintf("%.3f", ns / ref) : "-",
				    ref ? sprintf("%.1f", (ns - ref) / 1e9) : "-", s, sh, idle / 1e3
			}'
		done
	done
	printf '\nlong scans, every round (seconds, seeks/short requests)\n'
	for c in $long_cases; do
		for t in cat "${tools[@]}"; do
			printf '%-12s %-26s %s\n' "$c" "$(label "$t")" "$(awk '
				NR == 1 { n = split($0, ns) } NR == 2 { split($0, sk) } NR == 3 { split($0, sh) }
				END { for (i = 1; i <= n; i++) printf "%s%.1f (%d/%d)", (i > 1 ? " " : ""), ns[i] / 1e9, sk[i], sh[i] }
			' <<<"${samples[$c,$t]}"$'\n'"${seeks[$c,$t]}"$'\n'"${short[$c,$t]}")"
		done
	done
	printf '\nlong scans, member 0 sampled every %s s: the slowest stretch (MiB/s, at GiB) and the seconds at less than half of cat'"'"'s pace, each round\n' "$long_pace"
	for c in $long_cases; do
		local half
		half=$(printf '%s\n' ${samples[$c,cat]} | median | awk -v b="$long_bytes" '{ printf "%.3f", b / 2 / 1048576 / ($1 / 1e9) }')
		for t in "${tools[@]}"; do
			printf '%-12s %-26s' "$c" "$(label "$t")"
			for ((r = 1; r <= rounds; r++)); do
				awk -v half="$half" 'BEGIN { t0 = 0; p0 = 0; worst = -1 }
					{ dt = ($1 - t0) / 1000; v = dt > 0 ? ($2 - p0) / dt : 0
					  if (worst < 0 || v < worst) { worst = v; at = p0 / 1024 }
					  if (v < half) slow += dt
					  t0 = $1; p0 = $2 }
					END { if (worst < 0) printf " -"; else printf " %.1f@%.1f %.0fs", worst, at, slow }' \
					"$work/pace-$c-$t-$r"
			done
			printf '\n'
		done
	done
	model_stop "$m"
}

# What a scan leaves of the page cache. Each round, for each tool: every
# file dropped from the page cache, then inside the memory cgroup another
# program's working set read twice (so that it counts as in use) and
# each stripe file's head read; then the tool, inside the same cgroup.
page_cache() {
	local i t r ns sys pc=$work/pc ws before heads after kept cached
	local -A samples=() wkept=() hkept=() left=()
	lockstep_built || { note "page cache: skipped, the lock-step loop does not build"; return; }
	gcc -O2 -Wall "$top/bench/resident.c" -o "$work/resident" ||
		{ note "page cache: skipped, the residency helper does not build"; return; }
	[ -n "$memcg" ] || memcg_make || { note "page cache: skipped, no memory cgroup here"; return; }
	mkdir -p "$pc"
	ws=$pc/working
	for i in 0 1 2 3 4; do head -c "$pc_bytes" /dev/urandom >"$pc/set-$i"; done
	head -c "$pc_working_bytes" /dev/urandom >"$ws"
	sync "$pc"/*
	resident() { "$work/resident" "$@"; }
	set_heads() { local i n=0; for i in 0 1 2 3 4; do n=$((n + $(resident "$pc/set-$i" 0 "$rerun_head"))); done; echo "$n"; }
	set_cached() { local i n=0; for i in 0 1 2 3 4; do n=$((n + $(resident "$pc/set-$i" 0 end))); done; echo "$n"; }
	memcg_limit "$pc_limit"
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf 'page cache: round %d of %d\r' "$r" "$rounds" >&2; fi
		for t in cat lockstep "${tools[@]}"; do
			for i in "$pc"/*; do dd if="$i" iflag=nocache count=0 status=none; done
			in_memcg sh -c 'cat "$1" >/dev/null; cat "$1" >/dev/null' sh "$ws"
			for i in 0 1 2 3 4; do in_memcg head -c "$rerun_head" "$pc/set-$i" >/dev/null; done
			before=$(resident "$ws" 0 end)
			heads=$(set_heads)
			cached=$(set_cached)
			case $t in
			lockstep) read -r ns sys < <(timed in_memcg "$work/lockstep" "$pc/set") ;;
			cat) read -r ns sys < <(timed in_memcg sh -c 'cat "$@" >/dev/null' sh "$pc"/set-{0..4}) ;;
			*) read -r ns sys < <(timed in_memcg "$(program "$t")" "$pc/set") ;;
			esac
			samples[$t]+="$ns "
			wkept[$t]+="$(awk -v a="$(resident "$ws" 0 end)" -v b="$before" 'BEGIN { printf "%.1f", b ? 100 * a / b : 0 }') "
			hkept[$t]+="$(awk -v a="$(set_heads)" -v b="$heads" 'BEGIN { printf "%.1f", b ? 100 * a / b : 0 }') "
			after=$(set_cached)
			left[$t]+="$(((after > cached ? after - cached : 0) >> 20)) "
		done
	done
	memcg_limit none
	if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi
	printf '\nthe page cache a scan leaves, on this machine'"'"'s own disk (%s, under %s)\n' \
		"$(df --output=fstype "$pc" | tail -n 1 | tr -d ' ')" "${TMPDIR:-/tmp}"
	printf 'files 5 x %s in a memory cgroup (%s) of %s; cached before each run: a working set of %s, read twice, and %s bytes of each head; %d rounds, medians\n\n' \
		"$pc_size" "$memkind" "$pc_limit" "$pc_working" "$rerun_head" "$rounds"
	printf '| %-26s | %8s | %17s | %11s | %18s |\n' tool seconds 'working set kept' 'heads kept' 'set cached, MiB more'
	printf '|----------------------------|----------|-------------------|-------------|----------------------|\n'
	for t in cat lockstep "${tools[@]}"; do
		printf '| %-26s | %8s | %16s%% | %10s%% | %20s |\n' "$(label "$t")" \
			"$(printf '%s\n' ${samples[$t]} | median | seconds)" \
			"$(printf '%s\n' ${wkept[$t]} | median)" "$(printf '%s\n' ${hkept[$t]} | median)" \
			"$(printf '%s\n' ${left[$t]} | median)"
	done
	rm -rf "$pc"
}

# A proactive reclaimer that pages out memory it finds cold takes pages
# the scan asked for before they are read, each then read again alone:
# a seek there and back on the one disk.
if [ "$reclaimer" = paused ]; then
	while read -r c; do
		[ "$(cat "$c/pause" 2>/dev/null)" = N ] || continue
		reclaim_pause "$c" Y || die "could not pause the reclaimer at $c"
		paused_contexts+=("$c")
	done < <(reclaim_contexts)
elif [ "$reclaimer" != as ]; then
	die "RECLAIMER is as or paused, not $reclaimer"
fi
printf 'kernel %s, %s cores, %s, %s\n' "$(uname -r)" "$(nproc)" \
	"$(free -h | awk '/^Mem:/ { print $2 " memory" }')" "$(date -u +%Y-%m-%d)"
reclaim=$(reclaim_contexts | while read -r c; do
	printf '%s, %s, %s; ' "kdamond ${c#"$damon"/}" \
		"$(cat "$c"/schemes/*/action 2>/dev/null | sort -u | paste -sd ' ')" \
		"$([ "$(cat "$c/pause" 2>/dev/null)" = Y ] && echo paused || echo running)"
done)
reclaim=${reclaim%; }
printf 'proactive reclaim: %s\n' "${reclaim:-none}"
printf 'program: %s%s\n' "$exe" "${COMPARE:+, compare: $COMPARE}"
if [ -n "$seed" ]; then
	printf 'disk model drawn from SEED=%s: seek %s ms, %s MB/s, members %s\n' "$seed" "$seek_ms" "$mbps" "$one_size"
fi
for m in $models; do
	case $m in
	one) one_disk ;;
	two) two_disks ;;
	bad) bad_patch ;;
	rerun) rerun_heads ;;
	fast) fast_disk ;;
	own) own_disk ;;
	five) five_disks ;;
	fivefuse) five_fuse ;;
	pagecache) page_cache ;;
	long) long_scans ;;
	*) die "unknown model: $m" ;;
	esac
done

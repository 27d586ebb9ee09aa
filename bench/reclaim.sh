#!/bin/bash
# What the machine's proactive reclaim costs a scan on the one-disk model:
#
#   bench/reclaim.sh [ROUNDS]      # as root; default 3
#
# Five members of SIZE (default 1G) on the FUSE disk model at MBPS
# (default 300) MB/s and 10 ms a seek, memory to spare. Each round, under
# each of STATES in turn (default "running paused": the reclaim running,
# then paused), `cat` of the five (the first round only), then the
# program and every build of COMPARE in turn. The reclaim is DAMON's:
# each running kdamond context is paused with its `pause` file and a
# `commit`, and let go again when the script exits, an error or an
# interrupt included. Each run prints the seconds, the model's seeks and
# short requests (a page missing from a range asked for, read alone), and
# the seconds the disk sat idle.
set -euo pipefail

rounds=${1:-3}
size=${SIZE:-1G}
mbps=${MBPS:-300}
states=${STATES:-running paused}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/common.sh"

[ "$(id -u)" -eq 0 ] || die "needs root (FUSE options, the reclaim's controls)"
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -ge 1 ] || die "rounds must be 1 or more"
have fusermount3 && have pkg-config || die "needs fuse3 and pkg-config"
program_under_test
read -r -a builds <<<"$exe ${COMPARE:-}"

contexts=()
while read -r c; do
	[ "$(cat "$c/pause" 2>/dev/null)" = N ] && contexts+=("$c")
done < <(reclaim_contexts)
[ ${#contexts[@]} -gt 0 ] || die "no running DAMON context that can be paused"

work=$(mktemp -d "${TMPDIR:-/tmp}/stripescan-reclaim-XXXXXX")
mnt=$work/mnt
model=
# Each context as it was found: running.
reclaim() {	# Y to pause, N to let go
	local c
	for c in "${contexts[@]}"; do
		reclaim_pause "$c" "$1"
	done
}
cleanup() {
	if mountpoint -q "$mnt" 2>/dev/null; then
		fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
	fi
	[ -n "$model" ] && { kill "$model" 2>/dev/null || true; wait "$model" 2>/dev/null || true; }
	reclaim N 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

gcc -O2 -Wall $(pkg-config --cflags fuse3) "$top/bench/diskmodel.c" -o "$work/diskmodel" \
	$(pkg-config --libs fuse3) -lpthread
bytes=$(numfmt --from=iec "$size")

run() {	# state, label, command...
	local state=$1 label=$2 i s e stats
	shift 2
	mkdir -p "$mnt"
	"$work/diskmodel" --size "$bytes" --seek-ms 10 --mbps "$mbps" --depth 32 "$mnt" 2>/dev/null &
	model=$!
	for i in $(seq 50); do
		[ -f "$mnt/set-4" ] && break
		sleep 0.1
	done
	s=$(date +%s.%N)
	"$@" >/dev/null 2>&1 || true
	e=$(date +%s.%N)
	stats=$(cat "$mnt/stats")	# requests R seeks S bytes B failed F repeated P busy_ms M short H
	fusermount3 -u "$mnt"
	wait "$model" 2>/dev/null || true
	model=
	awk -v st="$state" -v l="$label" -v s="$s" -v e="$e" '{
		printf "%-8s %-28s %8.2f s %6d seeks %5d short %6.1f s idle\n",
		    st, l, e - s, $4, $14, e - s - $12 / 1000 }' <<<"$stats"
}

printf 'five members of %s, 10 ms, %s MB/s; %d rounds\n' "$size" "$mbps" "$rounds"
for ((r = 1; r <= rounds; r++)); do
	for state in $states; do
		case $state in
		running) reclaim N ;;
		paused) reclaim Y ;;
		*) die "STATES are running and paused, not $state" ;;
		esac
		if [ "$r" -eq 1 ]; then
			run "$state" cat sh -c "cat '$mnt'/set-0 '$mnt'/set-1 '$mnt'/set-2 '$mnt'/set-3 '$mnt'/set-4"
		fi
		for b in "${builds[@]}"; do
			run "$state" "$b" "$b" "$mnt/set"
		done
	done
done

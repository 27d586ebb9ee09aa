# What the benchmarks share; sourced, with $top set to the source tree.

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
note() { printf 'bench: %s\n' "$*" >&2; }
have() { command -v "$1" >/dev/null 2>&1; }

# Sets exe to the program to measure: $STRIPESCAN, or else a Release
# build of this tree in build-bench/.
program_under_test() {
	if [ -n "${STRIPESCAN:-}" ]; then
		exe=$STRIPESCAN
	else
		cmake -S "$top" -B "$top/build-bench" -DBUILD_TESTING=OFF >/dev/null
		cmake --build "$top/build-bench" --target stripescan -j >/dev/null
		exe=$top/build-bench/stripescan
	fi
	[ -x "$exe" ] || die "no program at $exe"
}

# The lower quartile, the median and the upper quartile of the numbers
# on standard input.
quartiles() {
	sort -n | awk '{ v[NR] = $1 } END {
		print v[int((NR + 3) / 4)], v[int((NR + 1) / 2)], v[int((3 * NR + 3) / 4)]
	}'
}

# The machine's proactive reclaim (DAMON's kdamonds): the contexts of the
# running kdamonds, one a line; and one context paused (Y) or let go (N),
# its kdamond told to take that up.
damon=/sys/kernel/mm/damon/admin/kdamonds
reclaim_contexts() {
	local k c
	for k in "$damon"/[0-9]*; do
		[ "$(cat "$k/state" 2>/dev/null)" = on ] || continue
		for c in "$k"/contexts/[0-9]*; do
			[ -d "$c" ] && echo "$c"
		done
	done
}
reclaim_pause() {	# context, Y or N
	echo "$2" >"$1/pause" && echo commit >"${1%/contexts/*}/state"
}

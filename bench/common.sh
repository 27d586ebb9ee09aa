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

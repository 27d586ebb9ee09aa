#!/usr/bin/env bash
# Throughput of stripescan against cat and dd over one stripe set of real
# data, with the files in the page cache (warm) and out of it (cold).
#
# usage: bench/throughput.sh [SIZE [ROUNDS]]
#   SIZE    of each of the five stripe files, as for head -c (default 1G)
#   ROUNDS  at least 7 (default 7); the median of the rounds is reported
# The stripe set is made under $BENCH_DIR, else $TMPDIR, else /tmp, and
# removed when the script ends. STRIPESCAN names the program to measure;
# by default the script builds it from this tree first. COMPARE names a
# second build: the two are then also run in pairs over the warm files,
# PAIRS pairs (default 41), each pair in alternating order, and the
# median ratio of their times is reported.
set -euo pipefail

size=${1:-1G}
rounds=${2:-7}
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/bench/common.sh"

bytes=$(numfmt --from=iec "$size" 2>/dev/null) || die "not a size: $size"
[ "$bytes" -ge 65536 ] || die "a stripe file of $size holds no whole chunk"
[[ "$rounds" =~ ^[0-9]+$ ]] && [ "$rounds" -ge 7 ] || die "rounds must be 7 or more"
if [ -n "${COMPARE:-}" ]; then
	[ -x "$COMPARE" ] || die "no program at $COMPARE"
	[[ "${PAIRS:-41}" =~ ^[0-9]+$ ]] && [ "${PAIRS:-41}" -ge 5 ] || die "PAIRS must be 5 or more"
fi

# The build, /usr/bin/time for the peak memory and strace for the read calls.
sh "$top/scripts/install-deps" bench
program_under_test

parent=${BENCH_DIR:-${TMPDIR:-/tmp}}
need=$((5 * bytes + (64 << 20)))
avail=$(df -B1 --output=avail "$parent" | tail -n 1 | tr -d ' ')
[ "$avail" -ge "$need" ] ||
	die "$parent has $(numfmt --to=iec "$avail") free; five files of $size need $(numfmt --to=iec "$need")"

work=$(mktemp -d "$parent/stripescan-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

base=$work/set
files=("$base"-0 "$base"-1 "$base"-2 "$base"-3 "$base"-4)
printf 'making five stripe files of %s of random data in %s ...\n' "$size" "$work" >&2
for f in "${files[@]}"; do
	head -c "$bytes" /dev/urandom >"$f"
done
# Written pages are dirty, and dirty pages cannot be dropped from the cache.
sync "${files[@]}"

drop() {
	local f
	for f in "${files[@]}"; do
		dd if="$f" iflag=nocache count=0 status=none
	done
}

run_stripescan() { "$exe" "$base" 2>/dev/null; }
run_cat() { cat "${files[@]}" >/dev/null; }
run_dd() {
	local f
	for f in "${files[@]}"; do
		dd if="$f" of=/dev/null bs=64k status=none
	done
}
tools=(stripescan cat dd)
label() { case $1 in dd) echo 'dd bs=64k' ;; *) echo "$1" ;; esac; }

# Nanoseconds of wall time that one run of tool $1 takes.
timed() {
	local t0 t1
	t0=$(date +%s%N)
	"run_$1"
	t1=$(date +%s%N)
	echo $((t1 - t0))
}

declare -A q1 med q3
for cond in warm cold; do
	declare -A samples=()
	if [ "$cond" = warm ]; then
		run_cat
	else
		drop
		if have fincore; then
			left=$(fincore -b -n -o RES "${files[@]}" | awk '{ s += $1 } END { print s + 0 }')
			[ "$left" -eq 0 ] || printf 'bench: %s bytes stayed in the page cache after the drop\n' "$left" >&2
		fi
	fi
	for ((r = 1; r <= rounds; r++)); do
		if [ -t 2 ]; then printf '%s round %d of %d\r' "$cond" "$r" "$rounds" >&2; fi
		for t in "${tools[@]}"; do
			[ "$cond" = cold ] && drop
			samples[$t]+="$(timed "$t") "
		done
	done
	for t in "${tools[@]}"; do
		read -r "q1[$cond,$t]" "med[$cond,$t]" "q3[$cond,$t]" \
		    < <(printf '%s\n' ${samples[$t]} | quartiles)
	done
	unset samples
done
if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi

total=$((5 * bytes))
printf '\nstripe set: 5 x %s of random data (%s in all), %d rounds, median of each\n' \
	"$size" "$(numfmt --to=iec "$total")" "$rounds"
printf 'machine: %s cores, %s memory, %s, kernel %s, %s\n\n' "$(nproc)" \
	"$(free -h | awk '/^Mem:/ { print $2 }')" \
	"$(df --output=fstype "$work" 2>/dev/null | tail -n 1 | tr -d ' ')" \
	"$(uname -r)" "$(date -u +%Y-%m-%d)"
# The spread is the interquartile range, the middle half of the rounds:
# a ratio to cat that differs from 1 by less than it is noise.
printf '| %-9s | %-10s | %8s | %9s | %7s | %6s |\n' \
	condition tool seconds spread GiB/s 'vs cat'
printf '|-----------|------------|----------|-----------|---------|--------|\n'
for cond in warm cold; do
	for t in "${tools[@]}"; do
		awk -v c="$cond" -v t="$(label "$t")" -v ns="${med[$cond,$t]}" \
		    -v lo="${q1[$cond,$t]}" -v hi="${q3[$cond,$t]}" \
		    -v cat="${med[$cond,cat]}" -v total="$total" 'BEGIN {
			printf "| %-9s | %-10s | %8.3f | %8.1f%% | %7.2f | %6.3f |\n",
			    c, t, ns / 1e9, 100 * (hi - lo) / ns,
			    total / 2^30 / (ns / 1e9), ns / cat
		}'
	done
done

printf '\n%s\n' "$("$exe" "$base" 2>&1)"
if [ -x /usr/bin/time ]; then
	rss=$(/usr/bin/time -f %M "$exe" "$base" 2>&1 >/dev/null | tail -n 1)
	printf 'stripescan peak resident memory: %s KiB\n' "$rss"
else
	printf 'bench: no /usr/bin/time (Debian package time); peak memory not measured\n'
fi
if have strace; then
	log=$work/strace.log
	report=$(strace -o "$log" -e trace=read -s 0 "$exe" "$base" 2>&1)
	chunks=${report##*analyzed }
	chunks=${chunks%% *}
	# Only the stripe files are read 64 KiB at a time; the loader's
	# reads of the C library are smaller.
	full=$(grep -c -E ', 65536\) += 65536$' "$log" || true)
	all=$(grep -c ', 65536)' "$log" || true)
	awk -v f="$full" -v c="$chunks" -v a="$all" 'BEGIN {
		printf "stripescan read calls: %d full reads for %d chunks, %.3f per chunk; %d reads of the stripe files in all\n",
		    f, c, c ? f / c : 0, a
	}'
else
	printf 'bench: no strace (Debian package strace); read calls not counted\n'
fi

if [ -n "${COMPARE:-}" ]; then
	pairs=${PAIRS:-41}
	run_this() { "$exe" "$base" 2>/dev/null; }
	run_that() { "$COMPARE" "$base" 2>/dev/null; }
	run_cat
	ratios=
	wins=0
	for ((r = 1; r <= pairs; r++)); do
		if [ -t 2 ]; then printf 'paired warm round %d of %d\r' "$r" "$pairs" >&2; fi
		if ((r % 2)); then
			a=$(timed this); b=$(timed that)
		else
			b=$(timed that); a=$(timed this)
		fi
		ratios+="$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.6f", a / b }') "
		[ "$a" -lt "$b" ] && wins=$((wins + 1))
	done
	if [ -t 2 ]; then printf '%*s\r' 40 '' >&2; fi
	read -r lo mid hi < <(printf '%s\n' $ratios | quartiles)
	printf 'paired warm, %d pairs: stripescan / compare (%s) median %.3f, quartiles %.3f to %.3f; stripescan faster in %d of %d\n' \
		"$pairs" "$(basename "$COMPARE")" "$mid" "$lo" "$hi" "$wins" "$pairs"
fi

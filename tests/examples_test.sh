#!/usr/bin/env bash
# The script examples of the README and the manual page, taken from the
# documents themselves and run on small stripe sets, so that neither can
# go stale: each named example is the same text in both (check-set also
# in the script installed), and gives the lines and statuses in the
# tables below.
# usage: bash examples_test.sh PROGRAM README MANPAGE CHECK_SET
set -u
program=$1 readme=$2 page=$3 shipped=$4

fail() { echo "examples: $*" >&2; failed=1; }
failed=0

# The lines of a fenced block after <!-- example: NAME -->.
from_readme() {
	awk -v name="$1" '
		$0 == "<!-- example: " name " -->" { found = 1; next }
		found && /^```/ { if (inside) exit; inside = 1; next }
		inside { print }' "$readme"
}

# The lines between .EX and .EE after .\" example: NAME, as a reader of
# the page types them.
from_page() {
	awk -v name="$1" '
		$0 == ".\\\" example: " name { found = 1; next }
		found && $0 == ".EX" { inside = 1; next }
		found && $0 == ".EE" { exit }
		inside { print }' "$page" |
		sed -e 's/\\-/-/g' -e 's/\\e/\\/g'
}

example() {
	local text
	text=$(from_readme "$1")
	[ -n "$text" ] || { fail "no example $1 in $readme"; return; }
	[ "$text" = "$(from_page "$1")" ] ||
		fail "example $1 differs between $readme and $page"
	printf '%s\n' "$text"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/stripescan-examples-XXXXXX")
loops=()
cleanup() {
	for dev in "${loops[@]}"; do losetup -d "$dev" 2>/dev/null; done
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir "$work/bin" "$work/stub"
ln -s "$program" "$work/bin/stripescan"
# A read error, which a file cannot be made to give: a scan that reports
# one chunk, whatever the set holds.
printf '#!/bin/sh\necho "info: analyzed 1 stripe chunks" >&2\n' >"$work/stub/stripescan"
chmod +x "$work/stub/stripescan"

check_set=$(example check-set)
[ "$check_set" = "$(cat "$shipped")" ] || fail "check-set differs between $readme and $shipped"
printf '%s\n' "$check_set" >"$work/check-set"

# make_set NAME BASE SIZE0 ... SIZE4: a set named BASE in a directory of
# its own; "-" leaves a member out, "dir" makes it a directory, "fifo" a
# FIFO, "null" a link to /dev/null.
make_set() {
	local dir=$work/$1 base=$2 i=0 size
	shift 2
	mkdir "$dir"
	for size in "$@"; do
		case $size in
		-) ;;
		dir) mkdir "$dir/$base-$i" ;;
		fifo) mkfifo "$dir/$base-$i" ;;
		null) ln -s /dev/null "$dir/$base-$i" ;;
		*) truncate -s "$size" "$dir/$base-$i" ;;
		esac
		i=$((i + 1))
	done
	echo "$dir"
}

# name | base ("@none": no argument) | member sizes | PATH's stripescan |
# expected line | status
while IFS='|' read -r name base sizes bin want status; do
	[ -n "$name" ] || continue
	args=("$base")
	[ "$base" = @none ] && args=() base=s
	# shellcheck disable=SC2086
	dir=$(make_set "$name" "$base" $sizes)
	# A scan held at a FIFO's open would hang the test, not fail it.
	got=$(cd "$dir" && PATH=$work/$bin:$PATH timeout 20 sh "$work/check-set" "${args[@]}" 2>&1)
	code=$?
	[ "$got" = "$want" ] && [ "$code" = "$status" ] ||
		fail "check-set, $name: got '$got' (status $code), want '$want' (status $status)"
done <<'EOF'
equal|s|256K 256K 256K 256K 256K|bin|s: 4 chunks, every member read to its end|0
member_2_short|s|256K 256K 200K 256K 256K|bin|s: 3 chunks, to the last whole chunk of s-2, the shortest member|0
member_0_short|s|192K 256K 256K 256K 256K|bin|s: 3 chunks, to the end of s-0, the shortest member|0
member_4_short_by_a_byte|s|256K 256K 256K 256K 262143|bin|s: 3 chunks, to the last whole chunk of s-4, the shortest member|0
part_chunks_left|s|200K 200K 200K 200K 200K|bin|s: 3 chunks, to the last whole chunk of every member|0
part_chunk_in_one|s|192K 192K 192K 200K 192K|bin|s: 3 chunks, to the end of s-0, s-1, s-2 and s-4 and the last whole chunk of s-3, every member|0
two_tie|s|256K 192K 256K 192K 256K|bin|s: 3 chunks, to the end of s-1 and s-3, the shortest members|0
four_tie|s|200K 192K 192K 256K 192K|bin|s: 3 chunks, to the end of s-1, s-2 and s-4 and the last whole chunk of s-0, the shortest members|0
tie_of_a_part_and_an_end|w|512K 512K 512K 500K 458752|bin|w: 7 chunks, to the end of w-4 and the last whole chunk of w-3, the shortest members|0
two_parts_tie|s|200K 256K 250K 256K 256K|bin|s: 3 chunks, to the last whole chunk of s-0 and s-2, the shortest members|0
empty_set|s|0 0 0 0 0|bin|s: 0 chunks, every member read to its end|0
base_like_an_option|-x|256K 256K 256K 192K 256K|bin|-x: 3 chunks, to the end of -x-3, the shortest member|0
empty_base||128K 128K 128K 128K 128K|bin|: 2 chunks, every member read to its end|0
no_argument|@none|128K 128K 128K 128K 128K|bin|usage: sh check-set BASE|2
read_error|s|256K 256K 256K 256K 256K|stub|s: read error after 1 of 4 chunks|1
member_3_missing|s|256K 256K 256K - 256K|bin|s: error: cannot open s-3|2
member_1_a_directory|s|256K dir 256K 256K 256K|bin|s: s-1 is neither a file nor a block device: nothing scanned|3
member_4_dev_null|s|256K 256K 256K 256K null|bin|s: s-4 is neither a file nor a block device: nothing scanned|3
member_0_a_fifo|s|fifo 256K 256K 256K 256K|bin|s: s-0 is neither a file nor a block device: nothing scanned|3
member_3_missing_member_4_a_fifo|s|256K 256K 256K - fifo|bin|s: s-4 is neither a file nor a block device: nothing scanned|3
EOF

# Block devices, whose size stat gives as 0: five loop devices of 256 KiB,
# one of them shorter, through links named as a set.
if [ "$(id -u)" -ne 0 ] || ! [ -e /dev/loop-control ]; then
	echo "examples: check-set on block devices skipped: loop devices need root"
else
	dev=$work/devices
	mkdir "$dev"
	for i in 0 1 2 3 4; do
		size=256K
		[ $i -eq 3 ] && size=192K
		truncate -s $size "$dev/back-$i"
		if loop=$(losetup -f --show "$dev/back-$i" 2>&1); then
			loops+=("$loop")
			ln -s "$loop" "$dev/m-$i"
		else
			echo "examples: check-set on block devices skipped: $loop"
			break
		fi
	done
	if [ ${#loops[@]} -eq 5 ]; then
		got=$(cd "$dev" && PATH=$work/bin:$PATH sh "$work/check-set" m 2>&1)
		code=$?
		want='m: 3 chunks, to the end of m-3, the shortest member'
		[ "$got" = "$want" ] && [ $code = 0 ] ||
			fail "check-set, loop devices: got '$got' (status $code), want '$want' (status 0)"
	fi
fi

# Every set under a directory: names with a space and a newline, a set
# short of a member, and a file that only looks like a member.
many_sets=$(example many-sets)
tree=$work/images
mkdir -p "$tree/deep er"
for base in "$tree/a" "$tree/deep er/b c" "$tree/new
line"; do
	for i in 0 1 2 3 4; do truncate -s 128K "$base-$i"; done
done
for i in 0 1 2 4; do truncate -s 128K "$tree/gap-$i"; done
truncate -s 128K "$tree/x-10"
run_many_sets() {
	PATH=$work/bin:$PATH sh -c "${many_sets//\/srv\/images/$1}" 2>&1 | LC_ALL=C sort
	return "${PIPESTATUS[0]}"
}
got=$(run_many_sets "$tree")
code=$?
want=$(LC_ALL=C sort <<EOF
$tree/a: info: analyzed 2 stripe chunks (status 0)
$tree/deep er/b c: info: analyzed 2 stripe chunks (status 0)
$tree/gap: error: cannot open $tree/gap-3 (status 255)
$tree/new
line: info: analyzed 2 stripe chunks (status 0)
EOF
)
[ "$got" = "$want" ] && [ "$code" -ne 0 ] || fail "many-sets: got (status $code)
$got
want (a status other than 0)
$want"
mkdir "$work/good"
for i in 0 1 2 3 4; do truncate -s 128K "$work/good/a-$i"; done
got=$(run_many_sets "$work/good")
code=$?
want="$work/good/a: info: analyzed 2 stripe chunks (status 0)"
[ "$got" = "$want" ] && [ "$code" -eq 0 ] ||
	fail "many-sets, every set read: got '$got' (status $code), want '$want' (status 0)"

exit $failed

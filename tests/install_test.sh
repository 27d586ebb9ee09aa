#!/usr/bin/env bash
# An install into a scratch prefix lays out the program, its page, its
# notices and the example script, and nothing else; the README's
# uninstall, run as written there (with the scratch prefix for
# /usr/local), leaves nothing of it behind, not even an empty directory.
# usage: bash install_test.sh CMAKE BUILD_DIR PREFIX README
set -u
cmake=$1 build=$2 prefix=$3 readme=$4

fail() { echo "install: $*" >&2; exit 1; }

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || fail "the install failed"
found=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
want='./bin/stripescan ./share/doc/stripescan/changelog.gz ./share/doc/stripescan/copyright ./share/doc/stripescan/examples/check-set ./share/man/man1/stripescan.1.gz '
[ "$found" = "$want" ] || fail "installed: $found"

uninstall=$(awk '
	$0 == "<!-- example: uninstall -->" { found = 1; next }
	found && /^```/ { if (inside) exit; inside = 1; next }
	inside { print }' "$readme")
[ -n "$uninstall" ] || fail "no uninstall example in $readme"
uninstall=${uninstall//sudo /}
uninstall=${uninstall//build\/run/$build}
uninstall=${uninstall//\/usr\/local/$prefix}
sh -c "$uninstall" || fail "the uninstall failed"
left=$(cd "$prefix" && find . -name '*stripescan*' -o -type f | sort | tr '\n' ' ')
[ -z "$left" ] || fail "left after the uninstall: $left"
rm -rf "$prefix"

# The Debian package made from the install rules: its name, its control
# fields, the files it holds, and a program that is stripped and runs.
# usage: sh package_test.sh CPACK BUILD_DIR SCRATCH_DIR VERSION
set -eu
cpack=$1 build=$2 out=$3 version=$4

fail() { echo "package: $*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
(cd "$build" && "$cpack" -G DEB -B "$out" >"$out/cpack.log" 2>&1) ||
	{ cat "$out/cpack.log" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$out/stripescan_${version}_$arch.deb
[ -f "$deb" ] || fail "no $deb; made: $(ls "$out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = stripescan ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
case $(field Depends) in *libc6*) ;; *) fail "Depends: $(field Depends)" ;; esac
# The C library alone: the C++ runtime, linked in by one container, took
# the program's resident memory from under 2 MiB to 3.5.
case $(field Depends) in *libstdc++*) fail "Depends: $(field Depends)" ;; esac
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 2 ] || fail "no long Description"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
want='./usr/bin/stripescan ./usr/share/doc/stripescan/changelog.gz ./usr/share/doc/stripescan/copyright ./usr/share/doc/stripescan/examples/check-set ./usr/share/man/man1/stripescan.1.gz '
[ "$files" = "$want" ] || fail "files: $files"

root=$out/root
dpkg-deb -x "$deb" "$root"
gzip -t "$root/usr/share/man/man1/stripescan.1.gz" "$root/usr/share/doc/stripescan/changelog.gz"
grep -q 'the stripescan authors' "$root/usr/share/doc/stripescan/copyright" ||
	fail "copyright names no holder"
# A stripped program has no symbol table left.
if command -v readelf >/dev/null; then
	! readelf -S "$root/usr/bin/stripescan" | grep -q '\.symtab' || fail "not stripped"
fi
status=0
"$root/usr/bin/stripescan" 2>"$out/err" || status=$?
[ "$status" -eq 255 ] || fail "status $status without a base name"
grep -qx 'usage: .*stripescan <filename>' "$out/err" || fail "usage line: $(cat "$out/err")"
# Debian's own checks, where they are here: no errors and no warnings.
if command -v lintian >/dev/null; then
	report=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $report"
fi
rm -rf "$out"

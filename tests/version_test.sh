# The manual page's header and the changelog's first entry carry the
# project's version.
# usage: sh version_test.sh VERSION MANPAGE CHANGELOG
set -eu
version=$1 page=$2 changelog=$3

th=$(grep '^\.TH ' "$page")
case $th in
*"\"stripescan $version\""*) ;;
*) echo "version: $page says: $th; the project is $version" >&2; exit 1 ;;
esac
first=$(head -n 1 "$changelog")
case $first in
"stripescan ($version) "*) ;;
*) echo "version: $changelog says: $first; the project is $version" >&2; exit 1 ;;
esac

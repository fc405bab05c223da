#!/usr/bin/env bash
# The Debian package: its metadata, exactly the files it should hold, and
# the program unpacked from it composes the piece.
source "$(dirname "$0")/common.sh"
packages=$1 version=$2 scratch=$3

deb=$(find "$packages" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "no package in $packages"
fresh_dir "$scratch"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tombrel ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
[ "$(field Section)" = sound ] || fail "Section: $(field Section)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
# Found by dpkg-shlibdeps in the binary: the C library, versioned.
[[ "$(field Depends)" =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || fail "Depends: $(field Depends)"
[ "$(field Description | wc -l)" -gt 2 ] || fail "Description has no long text: $(field Description)"

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3)
expected="-rw-r--r-- root/root ./usr/share/doc/tombrel/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tombrel/copyright
-rwxr-xr-x root/root ./usr/bin/tombrel
-rw-r--r-- root/root ./usr/share/man/man1/tombrel.1.gz"
[ "$contents" = "$(sort -k3 <<< "$expected")" ] || fail "the package holds:"$'\n'"$contents"

dpkg-deb -x "$deb" "$scratch/root"
check_piece_run "$scratch/root/usr/bin/tombrel" "$scratch/work"

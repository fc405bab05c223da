#!/usr/bin/env bash
# Debian's own checker finds no error and no warning in the package.
source "$(dirname "$0")/common.sh"
packages=$1

deb=$(find "$packages" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || fail "no package in $packages"
lintian --pedantic --fail-on error,warning "$deb" || fail "lintian rejects $deb"

#!/usr/bin/env bash
# Builds the Debian package from the build tree into a folder of its own.
source "$(dirname "$0")/common.sh"
cpack=$1 config=$2 scratch=$3

fresh_dir "$scratch"
"$cpack" -G DEB --config "$config" -B "$scratch"
[ "$(find "$scratch" -maxdepth 1 -name '*.deb' | wc -l)" -eq 1 ] || fail "cpack made no package"

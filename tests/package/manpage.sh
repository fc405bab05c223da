#!/usr/bin/env bash
# The manual page formats without a single warning from man or groff.
source "$(dirname "$0")/common.sh"
page=$1

warnings=$(man --warnings -l "$page" 2>&1 > /dev/null)
[ -z "$warnings" ] || fail "man --warnings:"$'\n'"$warnings"
# All of groff's warnings, not only man's default set.
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "groff -ww:"$'\n'"$warnings"

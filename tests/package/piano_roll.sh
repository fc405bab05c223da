#!/usr/bin/env bash
# The README's picture script draws a piece the program has just written,
# and the committed picture is the one it draws for the README's piece.
source "$(dirname "$0")/common.sh"
program=$1 script=$2 picture=$3 scratch=$4

fresh_dir "$scratch"
check_piece_run "$program" "$scratch/work"
/usr/bin/python3 "$script" "$scratch/work/$piece_name" "$scratch/piano-roll.png"
[ "$(head -c 8 "$scratch/piano-roll.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] \
  || fail "$scratch/piano-roll.png is not a PNG"
cmp -s "$picture" "$scratch/piano-roll.png" \
  || fail "$picture is out of date; remake it with the command in the README"

#!/usr/bin/env bash
# One run of the program under valgrind's memcheck, at the clock of
# 7 June 2004, 14:03:22 UTC held still: no memory error, no byte definitely
# lost, and the same piece as a run without valgrind.
# usage: memcheck.sh TOMBREL
set -euo pipefail
program=$(realpath "$1")
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/plain" "$folder/memcheck"
export TZ=UTC FAKETIME_FMT=%s
(cd "$folder/plain" && faketime -f 1086617002 "$program" > /dev/null)

# faketime's library is preloaded by hand: through the faketime command,
# valgrind would check faketime rather than the program.
status=0
(cd "$folder/memcheck" &&
  LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME=1086617002 \
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$folder/valgrind.log" "$program" > /dev/null) || status=$?
grep -E 'ERROR SUMMARY|definitely lost' "$folder/valgrind.log" | sed 's/^==[0-9]*== //'
if [ "$status" -ne 0 ]; then
  cat "$folder/valgrind.log"
  echo "memcheck run exited with status $status"
  exit 1
fi
cmp "$folder"/plain/*.mid "$folder"/memcheck/*.mid
grep -q 'ERROR SUMMARY: 0 errors' "$folder/valgrind.log"
echo "1 passed, 0 failed"

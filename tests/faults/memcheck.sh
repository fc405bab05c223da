#!/usr/bin/env bash
# One run of the program under valgrind's memcheck, at the worked example's
# clock held still: no memory error, no byte definitely lost, and the same
# piece as a run without valgrind.
# usage: memcheck.sh TOMBREL
set -euo pipefail
source "$(dirname "$0")/../worked_example.txt"
program=$(realpath "$1")
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
mkdir "$folder/plain" "$folder/memcheck"
export TZ=UTC FAKETIME_FMT=%s
(cd "$folder/plain" && faketime -f "$CLOCK" "$program" > /dev/null)

# faketime's library is preloaded by hand: through the faketime command,
# valgrind would check faketime rather than the program.
status=0
(cd "$folder/memcheck" &&
  exec env LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 FAKETIME=$CLOCK \
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$folder/valgrind.log" "$program" > /dev/null) &
pid=$!
wait "$pid" || status=$?
# Under valgrind, libfaketime leaves its semaphore and shared memory behind,
# named after the process.
rm -f "/dev/shm/sem.faketime_sem_$pid" "/dev/shm/faketime_shm_$pid"
grep -E 'ERROR SUMMARY|definitely lost' "$folder/valgrind.log" | sed 's/^==[0-9]*== //'
if [ "$status" -ne 0 ]; then
  cat "$folder/valgrind.log"
  echo "memcheck run exited with status $status"
  exit 1
fi
cmp "$folder"/plain/*.mid "$folder"/memcheck/*.mid
grep -q 'ERROR SUMMARY: 0 errors' "$folder/valgrind.log"
echo "1 passed, 0 failed"

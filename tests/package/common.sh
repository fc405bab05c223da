# Shared by the package tests; sourced, not run.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A fresh, empty folder for one test's files.
fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The worked example, the piece the README shows, with the clock standing
# still at its second.
source "$(dirname "${BASH_SOURCE[0]}")/../worked_example.txt"
readonly piece_clock=$UTC_TIME
readonly piece_name=$NAME
readonly piece_size=$SIZE

# Runs PROGRAM in the empty folder DIR at the piece's clock and checks that
# it wrote that piece, and nothing else, and said so.
check_piece_run() {
  local program=$1 dir=$2 status=0 report
  fresh_dir "$dir"
  report=$(cd "$dir" && TZ=UTC faketime -f "$piece_clock" "$program" ignored --arguments) || status=$?
  [ "$status" -eq 0 ] || fail "$program exited with status $status"
  grep -qxF "My new percussion piece is in the file $piece_name." <<< "$report" \
    || fail "the report does not name $piece_name: $report"
  [ "$(ls -A "$dir")" = "$piece_name" ] || fail "$dir holds $(ls -A "$dir"), not just $piece_name"
  [ "$(stat -c %s "$dir/$piece_name")" -eq "$piece_size" ] \
    || fail "$piece_name is $(stat -c %s "$dir/$piece_name") bytes, not $piece_size"
}

# Clones the repository at SOURCE into DIR, as a new user would.
fresh_clone() {
  local source=$1 dir=$2
  git clone -q "$source" "$dir" || fail "cannot clone $source"
}

# The first command the README shows, indented by four spaces, under the
# heading "## SECTION" (or "### SECTION"), passing over commands that match
# the regular expression SKIP if one is given.
readme_command() {
  local readme=$1 section=$2 skip=${3:-} line
  line=$(awk -v wanted="$section" -v skip="$skip" '/^##+ /{ heading = $0; sub(/^#+ /, "", heading); next }
    heading == wanted && /^    [^ ]/ && (skip == "" || $0 !~ skip) { sub(/^    /, ""); print; exit }' "$readme")
  [ -n "$line" ] || fail "the README shows no command under '## $section'"
  echo "$line"
}

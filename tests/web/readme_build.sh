#!/usr/bin/env bash
# The README's command for the page, exactly as the README writes it under
# "In your browser", in a fresh clone: it must leave build-web/tombrel.html,
# one file with nothing beside it to load.
source "$(dirname "$0")/../package/common.sh"
source=$1 scratch=$2
# A build folder named for the suite is not the one a user gets.
unset WEB_BUILD_DIR

fresh_dir "$scratch"
clone=$scratch/clone
fresh_clone "$source" "$clone"
# The section's first command installs the packages; the one after it builds.
line=$(readme_command "$clone/README.md" "In your browser" "apt-get")
echo "README: $line"

start=$(date +%s%N)
status=0
(cd "$clone" && bash -c "$line") > "$scratch/run.log" 2>&1 || status=$?
milliseconds=$((($(date +%s%N) - start) / 1000000))
[ "$status" -eq 0 ] || { cat "$scratch/run.log"; fail "the README's web command exited with status $status"; }

page=$clone/build-web/tombrel.html
[ -s "$page" ] || { cat "$scratch/run.log"; fail "no $page"; }
grep -q '<script type="module">' "$page" || fail "$page holds no script"
if grep -Eq '<script[^>]* src=|<link[^>]* href=' "$page"; then
  fail "$page loads files beside it"
fi
echo "built $(stat -c %s "$page") bytes in $milliseconds ms"
echo "1 passed, 0 failed"

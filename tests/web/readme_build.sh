#!/usr/bin/env bash
# The README's command for the page, exactly as the README writes it under
# "In your browser", in a fresh clone: it must leave build-web/tombrel.html,
# one file with nothing beside it to load, and the site, build-web/site/.
# Its apt-get line, simulated, must resolve on this machine, whose node may
# bring its own npm.
source "$(dirname "$0")/../package/common.sh"
source=$1 scratch=$2
# A build folder named for the suite is not the one a user gets.
unset WEB_BUILD_DIR

fresh_dir "$scratch"
clone=$scratch/clone
fresh_clone "$source" "$clone"
# The npm packages that the checkout's own page build installed from this
# same lock (the suite builds the page with web/build first, and so installs
# them on a fresh clone): the clone takes them, hard-linked, rather than
# unpacking 400 packages again, which would take most of this test's time.
# web/build keeps a tree installed later than the lock was written.
installed=$source/web/node_modules
if [ "$installed/.package-lock.json" -nt "$source/web/package-lock.json" ] &&
  cmp -s "$source/web/package-lock.json" "$clone/web/package-lock.json"; then
  cp -al "$installed" "$clone/web/node_modules"
  rm "$clone/web/node_modules/.package-lock.json"
  cp "$installed/.package-lock.json" "$clone/web/node_modules/.package-lock.json"
fi
# The section's first command installs the packages; the one after it builds.
install=$(readme_command "$clone/README.md" "In your browser")
case $install in
  "sudo apt-get install "*) ;;
  *) fail "the README's first command for the page is not an apt-get install: $install" ;;
esac
simulated="apt-get -s -q install ${install#sudo apt-get install }"
echo "README, simulated: $simulated"
bash -c "$simulated" > "$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get cannot install what the README names"; }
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
# Its icon is a data: URL, inside it.
if grep -Pq '<script[^>]* src=|<link[^>]* href="(?!data:)' "$page"; then
  fail "$page loads files beside it"
fi
[ -s "$clone/build-web/site/index.html" ] && [ -s "$clone/build-web/site/sw.js" ] || fail "no site in $clone/build-web/site"
echo "built $(stat -c %s "$page") bytes in $milliseconds ms"
echo "1 passed, 0 failed"

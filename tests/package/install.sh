#!/usr/bin/env bash
# cmake --install into a staging DESTDIR under a non-default prefix: the
# program and its manual page land under the prefix, and nothing else does;
# the README's uninstall takes them away again, and its warning about a
# staged install's manifest holds.
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 page=$3 scratch=$4 readme=$5
prefix=/opt/tombrel
root=$scratch/root

fresh_dir "$scratch"
DESTDIR=$root "$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log"

# The manifest lists the paths under the prefix, without the DESTDIR: the
# README's uninstall would remove the real files.
grep -qxF "$prefix/bin/tombrel" "$build/install_manifest.txt" \
  || fail "a staged install's manifest lists:"$'\n'"$(cat "$build/install_manifest.txt")"

installed=$(cd "$root" && find . -type f | sort)
expected=$'./opt/tombrel/bin/tombrel\n./opt/tombrel/share/man/man1/tombrel.1'
[ "$installed" = "$expected" ] || fail "installed files:"$'\n'"$installed"
[ -x "$root$prefix/bin/tombrel" ] || fail "the installed program is not executable"
cmp -s "$page" "$root$prefix/share/man/man1/tombrel.1" || fail "the installed manual page differs from $page"

# man finds the page in section 1 of the prefix's manual tree.
found=$(MANPATH=$root$prefix/share/man man -w 1 tombrel)
[ "$found" = "$root$prefix/share/man/man1/tombrel.1" ] || fail "man -w found '$found'"

check_piece_run "$root$prefix/bin/tombrel" "$scratch/work"

# The README's uninstall, as it writes it for the build folder build/, after
# an install straight into a prefix: what the install listed goes again.
uninstall=$(readme_command "$readme" "Install" '^    (cmake|man) ')
[[ $uninstall == *build/install_manifest.txt* ]] || fail "the README's uninstall reads no build/install_manifest.txt: $uninstall"
direct=$scratch/direct
"$cmake" --install "$build" --prefix "$direct" > "$scratch/install-direct.log"
[ -x "$direct/bin/tombrel" ] || fail "nothing installed under $direct"
(cd "$build/.." && bash -c "${uninstall//build\//$(basename "$build")/}") > "$scratch/uninstall.log"
left=$(find "$direct" -type f | sort)
[ -z "$left" ] || fail "files left after the uninstall:"$'\n'"$left"

#!/usr/bin/env bash
# The README's Windows command, exactly as the README writes it, in a fresh
# clone: it cross-builds tombrel.exe and packs the zip, which holds the
# program, the README and the licence, and the program needs no DLL beyond
# those Windows has. Where Wine is installed, the README's line that runs it
# under Wine with the clock held still must write the worked example's piece.
source "$(dirname "$0")/common.sh"
source=$1 scratch=$2 version=$3

fresh_dir "$scratch"
clone=$scratch/clone
fresh_clone "$source" "$clone"
line=$(readme_command "$clone/README.md" "Windows")
echo "README: $line"

status=0
(cd "$clone" && bash -c "$line") > "$scratch/run.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { cat "$scratch/run.log"; fail "the README's Windows command exited with status $status"; }

zip=$clone/build-windows/tombrel-$version-win64.zip
[ -f "$zip" ] || fail "no $(basename "$zip") in build-windows/"
contents=$(unzip -Z1 "$zip" | sort)
[ "$contents" = "$(printf '%s\n' LICENSE README.md tombrel.exe)" ] || fail "the zip holds:"$'\n'"$contents"

unzip -q -o "$zip" tombrel.exe -d "$scratch/unpacked"
dlls=$(x86_64-w64-mingw32-objdump -p "$scratch/unpacked/tombrel.exe" | sed -n 's/^\s*DLL Name: //p' | sort)
[ "$dlls" = "$(printf '%s\n' KERNEL32.dll msvcrt.dll)" ] || fail "tombrel.exe imports:"$'\n'"$dlls"
echo "$(basename "$zip"): $(echo "$contents" | tr '\n' ' '); tombrel.exe imports $(echo "$dlls" | tr '\n' ' ')"

# The README's line that runs it under Wine with the clock held still, in a
# Wine prefix of the test's own.
if command -v wine > /dev/null; then
  wine_line=$(readme_command "$clone/README.md" "Under Wine on Linux")
  echo "README: $wine_line"
  status=0
  (cd "$clone" && unset DISPLAY WAYLAND_DISPLAY &&
    WINEPREFIX="$scratch/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      timeout 300 bash -c "$wine_line") > "$scratch/wine.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$scratch/wine.log"; fail "the README's Wine line exited with status $status"; }
  [ "$(stat -c %s "$clone/$piece_name" 2>/dev/null)" = "$piece_size" ] \
    || { cat "$scratch/wine.log"; fail "the README's Wine line left no $piece_size-byte $piece_name"; }
  echo "under Wine: $piece_name, $piece_size bytes"
else
  echo "wine was not found: the README's Wine line is not tried"
fi
echo "1 passed, 0 failed"

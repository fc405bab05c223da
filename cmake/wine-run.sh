#!/bin/sh
# Runs a Windows program under Wine, headless and quiet: the emulator that
# CMake's cross build (cmake/mingw-w64.cmake) gives ctest and
# gtest_discover_tests. The Wine prefix is made once, under a lock, so that
# tests started side by side do not each begin making it.
set -e
: "${WINEPREFIX:=${TMPDIR:-/tmp}/tombrel-wine-$(id -u)}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko: nothing here needs .NET or a browser engine.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  # wineboot's notes on making the prefix go to stderr whatever WINEDEBUG says.
  flock "$WINEPREFIX.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || wineboot -i' </dev/null >/dev/null 2>&1
fi
exec wine "$@"

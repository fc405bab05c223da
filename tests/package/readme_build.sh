#!/usr/bin/env bash
# The README's build-and-run line, exactly as the README writes it, in a
# fresh clone, on a machine that seems to have no test library: pkg-config
# finds no package and CMake finds neither GoogleTest nor Google Benchmark.
# It must build the program alone and leave a piece in the working folder.
# The README's line for the optional parts' packages, simulated, must
# resolve on this machine.
source "$(dirname "$0")/common.sh"
source=$1 scratch=$2

fresh_dir "$scratch"
clone=$scratch/clone
fresh_clone "$source" "$clone"
line=$(readme_command "$clone/README.md" "Build and run")
echo "README: $line"

# CMake reads a toolchain file named in the environment; this one hides the
# test libraries from find_package, as on a machine without them.
cat > "$scratch/no-test-libraries.cmake" <<'CMAKE'
set(CMAKE_DISABLE_FIND_PACKAGE_GTest TRUE)
set(CMAKE_DISABLE_FIND_PACKAGE_benchmark TRUE)
set(CMAKE_DISABLE_FIND_PACKAGE_PkgConfig TRUE)
CMAKE

start=$(date +%s%N)
status=0
(cd "$clone" && env PKG_CONFIG_LIBDIR=/nonexistent PKG_CONFIG_PATH= \
  CMAKE_TOOLCHAIN_FILE="$scratch/no-test-libraries.cmake" bash -c "$line") > "$scratch/run.log" 2>&1 || status=$?
milliseconds=$((($(date +%s%N) - start) / 1000000))
[ "$status" -eq 0 ] || { cat "$scratch/run.log"; fail "the README's build-and-run line exited with status $status"; }

pieces=$(find "$clone" -maxdepth 1 -name 'Percussion_*.mid' | wc -l)
[ "$pieces" -eq 1 ] || { cat "$scratch/run.log"; fail "$pieces pieces in the working folder, not 1"; }
grep -q '^My new percussion piece is in the file Percussion_.*\.mid\.$' "$scratch/run.log" \
  || fail "no report in the output"
built=$(find "$clone" -name '*_test' -o -name 'tombrel_bench' -o -name 'tombrel_tests' | wc -l)
[ "$built" -eq 0 ] || fail "the build-and-run line built $built test or benchmark programs"
echo "built and ran in $milliseconds ms, $(wc -l < "$scratch/run.log") lines of output"

optional=$(grep -m 1 '^    apt-get install ' "$clone/README.md") || fail "the README names no packages for the optional parts"
simulated="apt-get -s -q install ${optional#    apt-get install }"
echo "README, simulated: $simulated"
bash -c "$simulated" > "$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log"; fail "apt-get cannot install what the README names"; }
echo "1 passed, 0 failed"

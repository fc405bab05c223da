#!/usr/bin/env bash
# web/build on a machine short of what it needs: no node, a node older
# than 18, or a node without npm. It must stop at once, say what it needs,
# and build nothing.
source "$(dirname "$0")/../package/common.sh"
source=$1 scratch=$2
fresh_dir "$scratch"

# A PATH holding only the tools the script itself runs, and the node of each case.
tools=$scratch/tools
mkdir -p "$tools"
for tool in bash dirname; do ln -s "$(command -v "$tool")" "$tools/$tool"; done
fake_node() {
  printf '#!/bin/sh\ncase "$1" in --version) echo v%s ;; -p) echo %s ;; esac\n' "$1" "${1%%.*}" > "$2/node"
  chmod +x "$2/node"
}

cases=0
check() {
  local name=$1 wanted=$2 bin=$scratch/$1 status=0
  mkdir -p "$bin"
  shift 2
  "$@" "$bin"
  PATH=$bin:$tools WEB_BUILD_DIR=$scratch/build-$name "$tools/bash" "$source/web/build" > "$scratch/$name.log" 2>&1 ||
    status=$?
  [ "$status" -ne 0 ] || fail "$name: web/build went on"
  grep -q -- "$wanted" "$scratch/$name.log" || { cat "$scratch/$name.log"; fail "$name: it did not say '$wanted'"; }
  [ ! -e "$scratch/build-$name" ] || fail "$name: it built something"
  cases=$((cases + 1))
}
nothing() { :; }
old_node() { fake_node 16.20.2 "$1"; }
node_alone() { fake_node 20.20.2 "$1"; }

check no-node "needs Node.js 18 or newer, and found no node" nothing
check old-node "needs Node.js 18 or newer, and found node v16.20.2" old_node
check no-npm "needs npm" node_alone
echo "$cases passed, 0 failed"

#!/usr/bin/env bash
# Installs what building and testing kestrum needs on a Debian 12 machine, then fetches the
# pinned tree-sitter sources with `npm pack` and unpacks them under the build tree.
# Safe to run again: it installs only what is missing and re-uses verified tarballs.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps_dir=${KESTRUM_DEPS_DIR:-$top/build/deps}

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev libarchive-dev
  libgoogle-perftools-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  golang-go cppcheck pyflakes3 git unzip python3 nodejs npm ca-certificates clang-format-14
  cmark-gfm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm may come from a non-Debian Node.js install; accept any working npm.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ $p == nodejs || $p == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  echo "bootstrap: installing ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# name version sha256
tarballs=(
  "tree-sitter 0.25.1 07aeba8dd71630e7e72b2d4ca3bd2680c3471824100cc5ebff44e78a6ed0b6d3"
  "tree-sitter-c 0.24.1 8e9ecd7687665d2fa1b3c07fbd1f4380b7d285850d6954629e2156e1b757451e"
  "tree-sitter-cpp 0.23.4 615d152f70e7a6bed8f15a93c3c0c264c40dc71c1b6a1445646fff9439e776bc"
  "tree-sitter-go 0.25.0 f7265544d6b297797dc3675c02b76fb182c177ce29fda10ac1f36e9ab33fd90e"
  "tree-sitter-python 0.25.0 63b76b3fa8181fd79eaad4abcdb21e2babcb504dbfc7710a89934fa456d26096"
)

mkdir -p "$deps_dir"
for entry in "${tarballs[@]}"; do
  read -r name version sum <<<"$entry"
  tgz="$deps_dir/$name-$version.tgz"
  dest="$deps_dir/$name"
  if [[ -f $dest/.verified ]] && [[ $(cat "$dest/.verified") == "$sum" ]]; then
    continue
  fi
  if [[ ! -f $tgz ]] || [[ $(sha256sum "$tgz" | cut -d' ' -f1) != "$sum" ]]; then
    rm -f "$tgz"
    (cd "$deps_dir" && npm pack --silent "$name@$version" >/dev/null)
  fi
  actual=$(sha256sum "$tgz" | cut -d' ' -f1)
  if [[ $actual != "$sum" ]]; then
    echo "bootstrap: $name-$version.tgz has sha256 $actual, expected $sum" >&2
    rm -f "$tgz"
    exit 1
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tgz" -C "$dest" --strip-components=1
  echo "$sum" >"$dest/.verified"
done
echo "bootstrap: dependencies ready in $deps_dir" >&2

# Shared by the benchmark scripts that document copies of Go standard-library packages against
# the stand-in chat server. Source it after setting `here` (the repository), `build` (the build
# tree), `gosrc` (Go's src directory) and `packages` (paths below it). It builds kestrum and
# kestrum-standin (Release) when the build tree has none, sets `kestrum` and `standin`, makes a
# work directory `work` (removed on exit, with the stand-in whose pid is in `server`) and
# copies each package's non-test Go files to "$work/tree/<package>".
# Usage: . bench/go_package_tree.sh NAME   (NAME names the work directory)

if [ ! -x "$build/kestrum" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=OFF \
    -DKESTRUM_TESTS=OFF -DKESTRUM_DEPS_DIR="$here/build/deps" >/dev/null
  cmake --build "$build" --target kestrum kestrum-standin -j2 >/dev/null
fi
kestrum=$build/kestrum
standin=$build/tools/standin/kestrum-standin

work=$(mktemp -d "/tmp/$1.XXXXXX")
trap '[ -n "${server:-}" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
for p in "${packages[@]}"; do
  mkdir -p "$work/tree/$p"
  find "$gosrc/$p" -maxdepth 1 -name '*.go' -not -name '*_test.go' -exec cp {} "$work/tree/$p/" \;
done

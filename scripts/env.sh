# Shared by scripts/test, scripts/run and scripts/screenshots.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Three build configurations share the cache; keep it from crowding a small disk.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-3G}
# Paths below the checkout are hashed relative to it, and the working directory of a build with
# debug information is left out of the hash, so clones in other folders share the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
# One job per core, but no more than memory holds: a sanitizer build's largest batches take
# close to 3 GB each, and a machine of many cores and little memory otherwise runs out of it.
jobs=$(nproc)
memory_jobs=$(awk '/^MemAvailable:/ {print int($2 / (3 * 1024 * 1024))}' /proc/meminfo 2>/dev/null || echo 0)
if [ "${memory_jobs:-0}" -lt 1 ]; then memory_jobs=1; fi
if [ "$memory_jobs" -lt "$jobs" ]; then jobs=$memory_jobs; fi
unset memory_jobs

# Line tables (-g1) are all the sanitizers' reports need, at a fraction of the disk of full
# debug information, and compressed (-gz) they take a fifth less again: CI machines have
# little room to spare (scripts/test's ThreadSanitizer build takes them too). The modules are
# shared libraries in the sanitizer build: the twenty test and helper programs stay small and
# link in seconds instead of each holding every module.
small_debug=(-DCMAKE_CXX_FLAGS_DEBUG="-g1 -gz" -DCMAKE_C_FLAGS_DEBUG="-g1 -gz"
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib
  -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib)

# The sanitizer test configuration of scripts/test, in build/test; the benchmarks build in the
# release configuration.
configure_test_build() {
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=address,undefined \
    -DCORVANTA_WERROR=ON -DCORVANTA_UNITY=ON "${small_debug[@]}" -DCORVANTA_SHARED=ON -DCORVANTA_BENCH=OFF >/dev/null
}

# The release configuration that scripts/run starts; scripts/test builds it the same way, so
# that the first command of the README cannot break unseen. Arguments name the targets to
# build (scripts/run: only the program it starts; scripts/test: that and the benchmarks); none
# builds everything. A first argument --werror turns warnings into errors (scripts/test);
# scripts/run leaves them warnings, so that a fresh clone builds whatever another compiler's
# optimiser thinks it sees.
build_release() {
  local werror=OFF
  if [ "${1-}" = --werror ]; then
    werror=ON
    shift
  fi
  # Line tables (-g1) are what a backtrace needs, at a fraction of the compile time and disk of
  # full debug information.
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCORVANTA_UNITY=ON -DCORVANTA_WERROR=$werror >/dev/null
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build build/release -j "$jobs" "${targets[@]}"
}

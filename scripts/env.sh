# Shared by scripts/test and scripts/run.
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

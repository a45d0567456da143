# Sourced by scripts/run and scripts/test: how both configure a build, so that what one compiled the
# other finds in the compiler cache.

# Compiles go through ccache when it is there (scripts/bootstrap installs it), in its default folder,
# which stays on the machine between runs. Paths under the checkout are hashed relative to it, so a
# clone in another folder hits what an earlier clone compiled.
launcher=() compiler_launcher=""
if command -v ccache >/dev/null 2>&1; then
  compiler_launcher=ccache
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # Three builds' objects take a few GB; a smaller configured size would evict one build for the next.
  if [ -z "${CCACHE_MAXSIZE:-}" ] &&
    ! ccache --get-config max_size | awk '{ exit !($1 ~ /^[0-9.]+[GT]i?$/ && ($1 ~ /T/ || $1 + 0 >= 12)) }'; then
    export CCACHE_MAXSIZE=12G
  fi
fi

# configure <build folder> [cmake arguments...]. A library's sources compile in batches (one
# translation unit each): the headers they share are compiled once.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPHALT_WERROR="${werror:-OFF}" \
    -DZEPHALT_BATCH_SOURCES=ON "${launcher[@]}" "$@"
}

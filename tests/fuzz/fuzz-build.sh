# Sourced by each tests/fuzz/*/build.sh: builds one libFuzzer target with clang,
# ASan and UBSan through a small Ninja file of its own, so sources compile in
# parallel (PW_FUZZ_JOBS, default half the cores), through ccache when there is
# one, and a second build recompiles only what changed.
#   pw_fuzz_build NAME OUT-DIR LIBRARY... -- HARNESS-SOURCE...
# LIBRARY: core, lang, html, runtime (tests/fuzz/sources.sh); lang also builds
# the parser. PW_FUZZ_HARNESS_FLAGS: further flags of the harness sources only.
# Every object is built with PW_FUZZ_STEP_BUDGET, which lets a harness bound the
# passes of the language's loops (tests/fuzz/step_budget.h).
pw_fuzz_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

pw_fuzz_build() {
  local name="$1" out="$2"
  shift 2
  local libs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do libs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local harness=("$@")
  local cxx="${CXX:-clang++-14}"
  command -v "$cxx" >/dev/null || cxx=clang++
  local launcher=""
  command -v ccache >/dev/null && launcher="ccache"
  mkdir -p "$out"
  local build="$out/obj-$name"
  mkdir -p "$build"
  local srcs=() lib s parser=0
  (
    cd "$pw_fuzz_root"
    # shellcheck source=tests/fuzz/sources.sh
    source tests/fuzz/sources.sh
    local -A seen=()
    for lib in "${libs[@]}"; do
      local -n list="pw_fuzz_$lib"
      for s in "${list[@]}"; do
        [ -n "${seen[$s]:-}" ] && continue
        seen[$s]=1
        srcs+=("$s")
      done
      unset -n list
      [ "$lib" = lang ] && parser=1
    done
    local pkgs="cairo fontconfig libpng"
    local flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -DPW_FUZZ_STEP_BUDGET -I$pw_fuzz_root -I$build $(pkg-config --cflags $pkgs)"
    {
      echo "cxx = $launcher $cxx"
      echo "flags = $flags"
      echo "hflags = \$flags ${PW_FUZZ_HARNESS_FLAGS:-}"
      echo "rule cc"
      echo "  command = \$cxx \$cflags -MMD -MF \$out.d -c \$in -o \$out"
      echo "  depfile = \$out.d"
      echo "  deps = gcc"
      echo "  description = CXX \$in"
      echo "rule bison"
      echo "  command = bison -Wall -Werror -o \$out \$in"
      echo "rule link"
      echo "  command = $cxx -fsanitize=fuzzer,address,undefined \$in $(pkg-config --libs $pkgs) -lpthread -o \$out"
      echo "  description = LINK \$out"
      local objs=() o
      if [ "$parser" = 1 ]; then
        echo "build $build/evl_parser.cpp: bison $pw_fuzz_root/lang/evl_parser.y"
        echo "build $build/o/evl_parser.o: cc $build/evl_parser.cpp"
        echo "  cflags = \$flags"
        objs+=("$build/o/evl_parser.o")
      fi
      for s in "${srcs[@]}"; do
        o="$build/o/${s%.cpp}.o"
        echo "build $o: cc $pw_fuzz_root/$s"
        echo "  cflags = \$flags"
        objs+=("$o")
      done
      for s in "${harness[@]}"; do
        o="$build/h/$(basename "${s%.cpp}").o"
        echo "build $o: cc $s"
        echo "  cflags = \$hflags"
        objs+=("$o")
      done
      echo "build $out/$name: link ${objs[*]}"
    } > "$build/build.ninja.new"
    # Rewritten only when it changed, so ninja's own records stay valid.
    if ! cmp -s "$build/build.ninja.new" "$build/build.ninja"; then
      mv "$build/build.ninja.new" "$build/build.ninja"
    else
      rm -f "$build/build.ninja.new"
    fi
    local jobs="${PW_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
    ninja -C "$build" -j "$jobs" --quiet
  )
  echo "$out/$name"
}

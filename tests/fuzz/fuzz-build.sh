# Sourced by each tests/fuzz/*/build.sh: builds one libFuzzer target with clang,
# ASan and UBSan through Ninja, so sources compile in parallel (PW_FUZZ_JOBS,
# default half the cores), through ccache when there is one, and a second build
# recompiles only what changed. The targets of one out-dir share the objects of
# the product's libraries (one build at a time per out-dir).
#   pw_fuzz_build NAME OUT-DIR LIBRARY... -- HARNESS-SOURCE...
# LIBRARY: core, lang, html, runtime (tests/fuzz/sources.sh); lang also builds
# the parser. PW_FUZZ_HARNESS_FLAGS: further flags of the harness sources only.
# Every object is built with PW_FUZZ_STEP_BUDGET, which lets a harness bound the
# passes of the language's loops (tests/fuzz/step_budget.h), and with bitmaps of
# at most 16 MB (PW_FUZZ_MAX_BITMAP_BYTES): a chart of the product's largest
# size (256 MB) takes about 3.5 s to draw and turn into an 8-bit BMP in this
# instrumented build, and libFuzzer runs an input a second time for its leak
# check, so a page with two of them ran past 13 s. PW_FUZZ_NO_TREND_PAUSE drops
# the trend control's 100 ms pause after it is set up, which a page that draws
# the control in many copies took per copy.
pw_fuzz_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
pw_fuzz_libraries=(core lang html runtime)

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
  mkdir -p "$out/obj"
  out="$(cd "$out" && pwd)"
  local obj="$out/obj"
  (
    cd "$pw_fuzz_root"
    # shellcheck source=tests/fuzz/sources.sh
    source tests/fuzz/sources.sh
    local pkgs="cairo fontconfig libpng"
    local flags="-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -DPW_FUZZ_STEP_BUDGET -DPW_FUZZ_NO_TREND_PAUSE '-DPW_FUZZ_MAX_BITMAP_BYTES=(16ull<<20)' -I$pw_fuzz_root $(pkg-config --cflags $pkgs)"
    # Each library's objects, one fragment each; a source belongs to the first
    # library that names it.
    local -A seen=() lib_objs=()
    local lib s o
    for lib in "${pw_fuzz_libraries[@]}"; do
      local -n list="pw_fuzz_$lib"
      local objs=()
      {
        if [ "$lib" = lang ]; then
          echo "build $obj/evl_parser.cpp: bison $pw_fuzz_root/lang/evl_parser.y"
          echo "build $obj/o/evl_parser.o: cc $obj/evl_parser.cpp"
          objs+=("$obj/o/evl_parser.o")
        fi
        for s in "${list[@]}"; do
          [ -n "${seen[$s]:-}" ] && continue
          seen[$s]=1
          o="$obj/o/${s%.cpp}.o"
          echo "build $o: cc $pw_fuzz_root/$s"
          objs+=("$o")
        done
      } > "$obj/lib-$lib.ninja"
      lib_objs[$lib]="${objs[*]}"
      unset -n list
    done
    {
      local line="build $out/$name: link"
      for lib in "${libs[@]}"; do line+=" ${lib_objs[$lib]}"; done
      for s in "${harness[@]}"; do
        o="$obj/h-$name/$(basename "${s%.cpp}").o"
        echo "build $o: cc $s"
        echo "  cflags = \$flags ${PW_FUZZ_HARNESS_FLAGS:-}"
        line+=" $o"
      done
      echo "$line"
    } > "$obj/target-$name.ninja"
    {
      echo "cxx = $launcher $cxx"
      echo "flags = $flags"
      echo "cflags = \$flags"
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
      for lib in "${pw_fuzz_libraries[@]}"; do echo "include $obj/lib-$lib.ninja"; done
      for s in "$obj"/target-*.ninja; do echo "include $s"; done
    } > "$obj/build.ninja"
    local jobs="${PW_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}"
    ninja -C "$obj" -j "$jobs" --quiet "$out/$name"
  )
  echo "$out/$name"
}

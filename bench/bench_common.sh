# What the whole-run benchmark scripts share (sourced by run-bench.sh, targets.sh and
# align-bench.sh): the room check, the release build of the targets they time, and the
# recordings they make.

# Ends the script `name` when the file system of `dir` has less than `need` bytes free, with
# a tenth to spare.
bench_need_room() {  # name dir need
  local free
  free=$(($(df -Pk "$2" | awk 'NR == 2 { print $4 }') * 1024))
  if [ $(($3 + $3 / 10)) -gt "$free" ]; then
    echo "$1: $2: needs $(($3 >> 20)) MiB, $((free >> 20)) MiB free" >&2
    exit 1
  fi
}

# Configures a release build without tests in `build` from `root` and builds the targets.
bench_build() {  # root build target...
  local root=$1 build=$2
  shift 2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}

# Writes `dir`/r.ser, a 16-bit recording of width x height x frames, unless it is there; one
# directory per recording, since serfold takes a directory. $sergen names the generator.
make_recording() {  # dir width height frames
  mkdir -p "$1"
  [ -f "$1/r.ser" ] || "$sergen" "$1/r.ser" --width "$2" --height "$3" --depth 16 --frames "$4"
}

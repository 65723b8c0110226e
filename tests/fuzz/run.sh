#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/fuzz_<target>.cpp over the native
# cores of src/ and src/legacy/, under AddressSanitizer and UndefinedBehaviorSanitizer;
# fuzz_entries.cpp over the .Call entries too, in an embedded R) and
# runs each for the given number of seconds (default 60), the targets side by
# side. Each starts from its seed corpus, tests/fuzz/corpus/<target>, which
# also holds the inputs of past crashes and is only read; the inputs found
# along the way go to build/fuzz/corpus/<target>, and the input of a crash to
# build/fuzz/crashes/<target>/. A target passes when it ran its time without
# a crash, a leak, a hang or a broken contract.
#
# Usage: bash tests/fuzz/run.sh [seconds]
# The last line of output is "N passed, N failed"; the exit status is
# non-zero when a target failed or could not be built.
set -uo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bash tests/fuzz/run.sh [seconds], seconds a positive whole number (not '$seconds')" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fuzz=$root/tests/fuzz
out=$root/build/fuzz
targets=(tree_list partition diversity routes entries)
cxx=clang++-14
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -ffp-contract=off
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -D_GLIBCXX_SANITIZE_VECTOR=1)

missing() {
  echo "fuzzing needs $1: install it, e.g. 'sudo apt-get install $2'." >&2
  echo "0 passed, ${#targets[@]} failed"
  exit 1
}

mkdir -p "$out"
command -v "$cxx" >/dev/null || missing "the compiler $cxx" "clang-14"
probe=$out/probe
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe.cpp"
if ! "$cxx" "${flags[@]}" "$probe.cpp" -o "$probe" >"$probe.log" 2>&1; then
  cat "$probe.log" >&2
  missing "the fuzzer and sanitizer runtimes of $cxx" "libclang-rt-14-dev"
fi

# The cores only; the *_entry.cpp adapters and the routine table need R.
cores=()
for source in "$root"/src/*.cpp "$root"/src/legacy/*.cpp; do
  [[ $source == *_entry.cpp || $source == */init.cpp ]] || cores+=("$source")
done

build() {
  if [ "$1" = entries ]; then
    # The entries, the routine table and the cores, linked to R itself.
    local r_home
    r_home=$(R RHOME) || return 1
    "$cxx" "${flags[@]}" -DPHYLOPART_R_HOME="\"$r_home\"" -I"$root/src" -I"$root/src/legacy" \
      $(R CMD config --cppflags) "$fuzz/fuzz_$1.cpp" "$root"/src/*.cpp "$root"/src/legacy/*.cpp \
      -L"$r_home/lib" -Wl,-rpath,"$r_home/lib" -lR -o "$out/fuzz_$1"
    return
  fi
  "$cxx" "${flags[@]}" -I"$root/src" -I"$root/src/legacy" "$fuzz/fuzz_$1.cpp" "${cores[@]}" -o "$out/fuzz_$1"
}

run() {
  mkdir -p "$out/corpus/$1" "$out/crashes/$1"
  # R keeps what it allocates until it collects it, so the leak check would
  # scan R's heap after nearly every input, at a quarter of the speed: the
  # entries' target runs without it (what they hold, R frees).
  local leaks=1
  [ "$1" = entries ] && leaks=0
  # A hang of 10 s, or 2 GB of memory, on one input is a failure like a crash.
  "$out/fuzz_$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 -detect_leaks=$leaks \
    -print_final_stats=1 -artifact_prefix="$out/crashes/$1/" \
    "$out/corpus/$1" "$fuzz/corpus/$1"
}

rm -f "$out"/*.status
for target in "${targets[@]}"; do
  (if build "$target" >"$out/$target.build.log" 2>&1; then
     run "$target" >"$out/$target.log" 2>&1
     echo $? >"$out/$target.status"
   else
     echo build >"$out/$target.status"
   fi) &
done
wait

passed=0 failed=0
for target in "${targets[@]}"; do
  status=$(cat "$out/$target.status")
  if [ "$status" = build ]; then
    cat "$out/$target.build.log"
    echo "fuzz_$target: FAILED to build"
    failed=$((failed + 1))
  elif [ "$status" -ne 0 ]; then
    tail -n 60 "$out/$target.log"
    echo "fuzz_$target: FAILED (exit status $status); the input is in build/fuzz/crashes/$target/"
    failed=$((failed + 1))
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log")
    echo "fuzz_$target: passed, ${runs:-?} inputs in $seconds s, no crash"
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

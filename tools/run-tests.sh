#!/usr/bin/env bash
# Runs the native GoogleTest suite (under AddressSanitizer and
# UndefinedBehaviorSanitizer) and the testthat suite, then prints one line
# with what both runners counted. The native tests are compiled with
# PHYLOPART_NCPUS parallel jobs (default 2), as tools/install-deps.R does.
set -uo pipefail
lib=$1 native=$2 gtest_dir=$3
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT

cmake -S tests/native -B "$native" -DGTEST_SOURCE_DIR="$gtest_dir" -DCMAKE_BUILD_TYPE=Debug >"$log/cmake" 2>&1 \
  && cmake --build "$native" -j"${PHYLOPART_NCPUS:-2}" >>"$log/cmake" 2>&1
build_status=$?
if [ $build_status -ne 0 ]; then
  cat "$log/cmake"
  echo "native tests failed to build"
fi

native_passed=0 native_failed=0
if [ $build_status -eq 0 ]; then
  # Blocks too large to be had are asked for on purpose by the allocator
  # tests, where the sanitizer returns null (allocator_may_return_null=1)
  # and says so in a warning: those warnings are expected, not failures.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 "$native/native_tests" 2>&1 |
    grep --line-buffered -v '^==[0-9]*==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]* bytes$' |
    tee "$log/native"
  native_passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log/native")
  native_failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log/native")
  native_passed=${native_passed:-0}
  native_failed=${native_failed:-0}
  if [ "$native_passed" = 0 ] && [ "$native_failed" = 0 ]; then native_failed=1; fi
else
  native_failed=1
fi

fuzz_passed=0 fuzz_failed=0
if [ -f tests/fuzz/run.sh ]; then
  bash tests/fuzz/run.sh 3 2>&1 | tee "$log/fuzz"
  counts=$(tail -n 1 "$log/fuzz")
  if [[ $counts =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    fuzz_passed=${BASH_REMATCH[1]} fuzz_failed=${BASH_REMATCH[2]}
  else
    fuzz_failed=1
  fi
fi

# The cluster tests send jobs to a single-node Slurm started here (as root,
# installed with apt-get if need be) and stopped when the tests end, unless
# it ran before; where it cannot start they skip, saying why. The jobs
# inherit the environment: the package's library, SLURM_CONF, and USER,
# whose jobs batchtools asks the accounting about.
if bash tools/slurm-up.sh >"$log/slurm" 2>&1; then
  grep -q "already running" "$log/slurm" || trap 'bash tools/slurm-down.sh >/dev/null; rm -rf "$log"' EXIT
  . build/slurm/env
  export PHYLOPART_SLURM=1 R_LIBS="$lib${R_LIBS:+:$R_LIBS}" USER=${USER:-$(id -un)}
else
  PHYLOPART_SLURM_SKIP=$(tail -n 1 "$log/slurm")
  export PHYLOPART_SLURM_SKIP
fi
cat "$log/slurm"

Rscript tools/run-testthat.R "$lib" "$log/testthat"
if [ -s "$log/testthat" ]; then
  read -r r_passed r_failed <"$log/testthat"
else
  r_passed=0 r_failed=1
fi

passed=$((native_passed + fuzz_passed + r_passed))
failed=$((native_failed + fuzz_failed + r_failed))
echo "GoogleTest: $native_passed passed, $native_failed failed; fuzzing: $fuzz_passed passed, $fuzz_failed failed; testthat: $r_passed passed, $r_failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

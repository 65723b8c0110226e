#!/usr/bin/env bash
# Runs the testthat suite under valgrind against the package installed in
# the given library, and reports the memory errors and the definite leaks
# whose stacks pass through the package's own code (phylopart.so or one of
# the sources in src/). R and the packages it loads have findings of their
# own that are no concern of this package's; they are counted apart.
#
# Usage: bash tools/check-memory.sh <lib>   (from the package root or anywhere)
# Exits non-zero when valgrind reports an error or a definite leak in the
# package's code, or when the suite could not be run. Takes long: R runs
# some 20 to 50 times slower under valgrind.
set -uo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/phylopart/DESCRIPTION" ]; then
  echo "usage: bash tools/check-memory.sh <lib>, <lib> an R library holding phylopart" >&2
  echo "(install it with: R CMD INSTALL --library=<lib> .)" >&2
  exit 2
fi
lib=$(cd "$1" && pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command -v valgrind >/dev/null || {
  echo "check-memory needs valgrind: install it, e.g. 'sudo apt-get install valgrind'." >&2
  exit 1
}

out=$root/build/check-memory
rm -rf "$out" && mkdir -p "$out"

# The loop test of test-memory.R reads the resident size, which under
# valgrind is valgrind's own; valgrind's leak check does its job here.
cat >"$out/run.R" <<EOF
.libPaths(c("$lib", .libPaths()))
library(testthat)
results <- as.data.frame(test_dir("$root/tests/testthat", package = "phylopart",
                                  load_package = "installed", filter = "^(?!memory\$)",
                                  perl = TRUE, stop_on_failure = FALSE,
                                  reporter = "summary"))
cat(sprintf("testthat: %d passed, %d failed\n", sum(results\$passed),
            sum(results\$failed) + sum(results\$error)))
EOF

echo "Running the testthat suite under valgrind (this takes a while) ..."
(cd "$out" && R -d "valgrind --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --num-callers=40 --log-file=$out/valgrind.%p.log" \
      --vanilla -f run.R >"$out/testthat.log" 2>&1)
finished=true
grep "^testthat: " "$out/testthat.log" || finished=false

# The R process, and any fork of it that did not go on to run another
# program, leave complete logs; children started by the tests run without
# valgrind.
logs=$(grep -l "HEAP SUMMARY" "$out"/valgrind.*.log 2>/dev/null)
if [ -z "$logs" ]; then
  echo "valgrind left no complete log of the R process; see $out" >&2
  exit 1
fi

# A frame of the package: in phylopart.so, or at a line of one of its sources.
own_frame="phylopart[.]so"
for source in "$root"/src/*.cpp "$root"/src/*.h "$root"/src/legacy/*.cpp "$root"/src/legacy/*.h; do
  own_frame="$own_frame|[(]$(basename "$source" | sed 's/[.]/[.]/g'):[0-9]+[)]"
done

# One record per error or leak: its lines up to the next blank line.
awk -v own="$own_frame" '
  function flush(kind) {
    if (record ~ /^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument .* fishy|Jump to the invalid)/) {
      kind = "error"
    } else if (record ~ /definitely lost in loss record/) {
      kind = "leak"
    }
    if (kind != "") {
      total[kind]++
      if (mine) {
        mine_count[kind]++
        printf "--- %s in the package code:\n%s\n", kind, record
      }
    }
    record = ""
    mine = 0
  }
  { sub(/^==[0-9]+== ?/, "") }
  /^$/ { flush(); next }
  { record = record $0 "\n"; if ($0 ~ own) mine = 1 }
  END {
    flush()
    printf "valgrind: %d errors and %d definite leaks in all; in the package code: %d errors, %d definite leaks\n",
           total["error"], total["leak"], mine_count["error"], mine_count["leak"]
    exit (mine_count["error"] + mine_count["leak"] > 0)
  }' $logs
status=$?
grep -hE "ERROR SUMMARY|definitely lost:" $logs | sed 's/^==[0-9]*== /valgrind, whole process: /'
echo "Logs: $out"
if [ "$finished" = false ]; then
  echo "the testthat suite did not run to its end under valgrind; see $out/testthat.log" >&2
  status=1
fi
exit $status

#!/usr/bin/env bash
# Runs a command (by default `make demo` and then `make test`) against an R
# library that holds only R's base and recommended packages, as a new
# user's machine has. The site libraries are hidden behind empty
# directories in a private mount namespace: the environment alone cannot
# hide them, since /etc/R/Renviron.site names them whatever it says. What
# the command installs goes to build/fresh-library and is seen only inside
# the namespace. Needs root (for the namespace); exits 2 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${PHYLOPART_FRESH_LIBRARY:-}" != inside ]; then
  if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null; then
    echo "fresh-library: a private mount namespace needs root and unshare" >&2
    exit 2
  fi
  exec env PHYLOPART_FRESH_LIBRARY=inside unshare --mount --propagation private bash "$0" "$@"
fi

fresh=$PWD/build/fresh-library
rm -rf "$fresh"
mkdir -p "$fresh/user"
i=0
for lib in $(Rscript -e 'cat(setdiff(normalizePath(.libPaths()), normalizePath(.Library)), sep = "\n")'); do
  i=$((i + 1))
  mkdir -p "$fresh/site$i"
  mount --bind "$fresh/site$i" "$lib"
done
unset R_LIBS
export R_LIBS_USER=$fresh/user
echo "fresh-library: R sees only $(Rscript -e 'cat(nrow(installed.packages()))') packages in $(Rscript -e 'cat(.libPaths(), sep = ", ")')"

if [ $# -eq 0 ]; then set -- sh -c 'make demo && make test'; fi
"$@"

# The two commands of the README are `make demo` and `make test`; both
# install what they need first.

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/build/lib
NATIVE  := $(CURDIR)/build/native
GTEST_DIR ?= /usr/src/googletest

R_DEPS      := ape ade4 bit64 picante brew parallelly testthat callr vegan future future.batchtools progressr Matrix generics tibble GET \
               knitr markdown
INSTALL_DEPS := ape parallelly knitr markdown vegan
BENCH_DEPS  := ape parallelly picante castor vegan future
SOURCES     := DESCRIPTION NAMESPACE .Rbuildignore $(wildcard R/*.R) $(wildcard src/*.cpp src/*.h src/legacy/*.cpp src/legacy/*.h) \
               src/Makevars.in src/Makevars.win $(wildcard inst/*/*) \
               configure cleanup $(wildcard data/*) $(wildcard demo/*) $(wildcard man/*) $(wildcard vignettes/*)
TARBALL_DIR := $(CURDIR)/build/tarball

.PHONY: demo test check check-memory fuzz bench deps native-deps install clean

FUZZ_SECONDS ?= 60

demo: install
	@PHYLOPART_DEMO_DIR=$${PHYLOPART_DEMO_DIR:-$(CURDIR)/build/demo} $(RSCRIPT) -e '.libPaths(c("$(LIB)", .libPaths())); demo("phylopart", package = "phylopart", ask = FALSE, echo = FALSE)'

test: native-deps deps install
	@bash tools/run-tests.sh "$(LIB)" "$(NATIVE)" "$(GTEST_DIR)"

deps:
	@$(RSCRIPT) tools/install-deps.R $(R_DEPS)

# GoogleTest and cmake for the native tests, clang with libFuzzer for the
# fuzzers, and libuv's headers, without which the fs package (which
# testthat needs) does not compile.
native-deps:
	@if [ ! -f "$(GTEST_DIR)/CMakeLists.txt" ] || ! command -v cmake >/dev/null || [ ! -f /usr/include/uv.h ] || \
	    ! command -v clang++-14 >/dev/null || [ -z "$$(ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    apt-get update -qq && apt-get install -y -qq googletest cmake clang-14 libclang-rt-14-dev libuv1-dev pkg-config; \
	  else \
	    echo "The tests need GoogleTest sources (in $(GTEST_DIR)), cmake, clang-14 and its fuzzer runtime, and libuv's headers: install them, e.g. 'sudo apt-get install googletest cmake clang-14 libclang-rt-14-dev libuv1-dev pkg-config', or set GTEST_DIR." >&2; \
	    exit 1; \
	  fi; \
	fi

# The package is installed from the tarball that R CMD build makes, the
# only way to have its vignette built and listed; rebuilt only when a
# source changes.
install: $(LIB)/phylopart/DESCRIPTION

# The compiler's lines go to $(INSTALL_LOG), which is kept, and are shown
# only when the build fails.
INSTALL_LOG := $(CURDIR)/build/install.log

$(LIB)/phylopart/DESCRIPTION: $(SOURCES)
	@$(RSCRIPT) tools/install-deps.R $(INSTALL_DEPS)
	@rm -rf $(TARBALL_DIR) && mkdir -p $(TARBALL_DIR) $(LIB)
	@echo "Building and installing phylopart into $(LIB) (log: $(INSTALL_LOG))"
	@{ cd $(TARBALL_DIR) && $(R) CMD build --no-manual $(CURDIR) && \
	   $(R) CMD INSTALL --no-test-load --library=$(LIB) $(TARBALL_DIR)/phylopart_*.tar.gz; } >$(INSTALL_LOG) 2>&1 || \
	 { cat $(INSTALL_LOG); echo "Building phylopart failed; the log is kept in $(INSTALL_LOG)." >&2; exit 1; }

check: deps
	@$(RSCRIPT) tools/install-deps.R knitr markdown
	rm -rf build/check && mkdir -p build/check
	cd build/check && $(R) CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual phylopart_*.tar.gz

fuzz: native-deps
	bash tests/fuzz/run.sh $(FUZZ_SECONDS)

check-memory: deps install
	bash tools/check-memory.sh "$(LIB)"

bench: install
	@$(RSCRIPT) tools/install-deps.R $(BENCH_DEPS)
	$(RSCRIPT) bench/run.R "$(LIB)"

clean:
	rm -rf build src/*.o src/legacy/*.o src/*.so

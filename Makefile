# tavolin: set-up, build and tests.  `make demo` and `make test` install what
# is missing on a Debian machine first.
SHELL := /bin/bash
.DEFAULT_GOAL := test

RLIB     ?= $(CURDIR)/.Rlib
STAGE    ?= $(CURDIR)/build/stage
CPPBUILD ?= $(CURDIR)/build/cpp
JOBS     ?= 4

DEBS = r-base-core r-base-dev liblapack-dev libopenblas-dev r-cran-testthat \
       r-cran-mclust r-cran-flexmix cmake g++ libgtest-dev libbenchmark-dev \
       r-cran-vdiffr r-cran-knitr r-cran-rmarkdown pandoc r-cran-data.table \
       r-cran-mass r-cran-cluster r-cran-geometry python3-sklearn

# (python3-sklearn: scikit-learn's GaussianMixture, for bench/large.R only;
# r-cran-geometry: the volume of a convex hull in three or more dimensions.)

# The third C++ build's compiler (with its sanitizer runtime).
CLANG_DEBS = clang libclang-rt-14-dev

# One BLAS thread: results and timings do not depend on the machine's cores.
export OPENBLAS_NUM_THREADS := 1
export OMP_NUM_THREADS := 1

.PHONY: deps install cpp-test cpp-test-plain cpp-test-clang cpp-tests r-test test demo check \
        bench clean figures gallery

# Installs those of the Debian packages $(1) that are missing.
define install_missing
@missing=$$(for p in $(1); do \
    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
  done); \
if [ -n "$$missing" ]; then \
  echo "Installing:" $$missing; \
  sudo=$$([ "$$(id -u)" -eq 0 ] || echo sudo); \
  $$sudo apt-get update -qq && \
  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
fi
endef

deps:
	$(call install_missing,$(DEBS))

# The package is installed from a clean copy so that several builds can run
# side by side (each with its own STAGE and RLIB).
install: deps
	@rm -rf $(STAGE) && mkdir -p $(STAGE)/tavolin $(RLIB)
	@tar --exclude=./build --exclude=./.Rlib --exclude=./.git --exclude='*.o' --exclude='*.so' \
	  -cf - . | tar -xf - -C $(STAGE)/tavolin
	@if [ -n "$(PLAIN_ISA)" ]; then \
	  sed -i 's|^PKG_CPPFLAGS = .*|& -DTAVOLIN_NO_AVX2|' $(STAGE)/tavolin/src/Makevars; fi
	@echo "Installing tavolin into $(RLIB)$(if $(PLAIN_ISA), (plain instruction set only))"
	@MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --library=$(RLIB) $(STAGE)/tavolin \
	  > $(STAGE)/install.log 2>&1 || { cat $(STAGE)/install.log; exit 1; }

# The C++ suite, under ASan and UBSan, three ways: GCC with both instruction
# sets, GCC with the plain one only (TAVOLIN_NO_AVX2), and clang; each in a
# build directory of its own.  $(1): build directory, $(2): cmake arguments.
define cpp_suite
@echo "C++ suite in $(1)"
@cmake -S tests/cpp -B $(1) -DCMAKE_BUILD_TYPE=Debug $(2) > /dev/null
@cmake --build $(1) -j$(JOBS) > $(1)/build.log 2>&1 || { cat $(1)/build.log; exit 1; }
ctest --test-dir $(1) --output-on-failure -j$(JOBS)
endef

cpp-test: deps
	$(call cpp_suite,$(CPPBUILD),)

cpp-test-plain: deps
	$(call cpp_suite,$(CPPBUILD)-plain,-DCMAKE_CXX_FLAGS=-DTAVOLIN_NO_AVX2)

cpp-test-clang: deps
	$(call install_missing,$(CLANG_DEBS))
	$(call cpp_suite,$(CPPBUILD)-clang,-DCMAKE_CXX_COMPILER=clang++)

cpp-tests: cpp-test cpp-test-plain cpp-test-clang

r-test: install
	TAVOLIN_LIB=$(RLIB) Rscript scripts/testthat.R

# The three C++ builds first, then the R suite; the output ends with the
# runners' summary lines, testthat's last.
test: cpp-tests r-test

demo: install
	@TAVOLIN_LIB=$(RLIB) Rscript demo/tavolin.R

# R CMD build (with the vignette) and R CMD check of the committed tree (HEAD).
check: deps
	@rm -rf build/check && mkdir -p build/check/tavolin
	git archive HEAD | tar -x -C build/check/tavolin
	cd build/check && R CMD build tavolin && \
	  R CMD check --no-manual tavolin_*.tar.gz

# The README's figure, drawn by the package itself.
figures: install
	TAVOLIN_LIB=$(RLIB) Rscript scripts/readme-figure.R

# Every plot kind on real data, as PNG files in build/gallery/.
gallery: install
	TAVOLIN_LIB=$(RLIB) Rscript scripts/plot-gallery.R

clean:
	rm -rf build .Rlib

# ---- Fuzzing: every host entry under libFuzzer with ASan and UBSan --------
FUZZBUILD    ?= $(CURDIR)/build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_ENTRIES  = Rcrossprod dN Rmala mstepU loopU main_loop RestepU RllikelihoodU \
                dCN loopC RestepC RllikelihoodC rwgpar kmeans_start evaluate_rows
FUZZ_DEBS     = $(CLANG_DEBS)

.PHONY: fuzz fuzz-build memcheck
fuzz-build: deps
	@missing=$$(for p in $(FUZZ_DEBS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; fi
	@mkdir -p $(FUZZBUILD)
	clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
	  -Iinclude -Isrc -I$$(R RHOME)/include -I/usr/share/R/include \
	  src/*.cpp src/*/*.cpp tests/cpp/host.cpp tests/fuzz/fuzz_entries.cpp \
	  -llapack -lblas -L$$(R RHOME)/lib -lR -o $(FUZZBUILD)/fuzz_entries

# Runs each entry for FUZZ_SECONDS from the committed seeds; any crash, hang or
# sanitizer report fails the target and leaves its input in $(FUZZBUILD).
fuzz: fuzz-build
	@status=0; for e in $(FUZZ_ENTRIES); do \
	  mkdir -p $(FUZZBUILD)/corpus/$$e; \
	  TAVOLIN_FUZZ_ENTRY=$$e $(FUZZBUILD)/fuzz_entries -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZBUILD)/$$e- $(FUZZBUILD)/corpus/$$e tests/fuzz/seeds/$$e \
	    > $(FUZZBUILD)/$$e.log 2>&1 || status=1; \
	  runs=$$(grep -o 'stat::number_of_executed_units: *[0-9]*' $(FUZZBUILD)/$$e.log | grep -o '[0-9]*$$'); \
	  corpus=$$(ls $(FUZZBUILD)/corpus/$$e | wc -l); \
	  printf '%-14s %10s runs  corpus %5s  %s\n' $$e "$$runs" $$corpus \
	    "$$(grep -m1 -E '==ERROR|ERROR: libFuzzer|runtime error|SUMMARY' $(FUZZBUILD)/$$e.log || echo ok)"; \
	done; exit $$status

# ---- The R suite under valgrind ------------------------------------------
VALGRIND = valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
           --show-leak-kinds=definite --track-origins=yes \
           --suppressions=$(CURDIR)/scripts/valgrind.supp

# valgrind's decoder lacks some of the AVX2 encodings the compiler emits, so
# the suite runs under it on a build of the plain instruction set (the AVX2
# kernels run under ASan and UBSan in the C++ suite).  TAVOLIN_TEST_FILTER
# picks test files, as in r-test.
MEMCHECK_LIB ?= $(CURDIR)/build/memcheck-lib
memcheck: deps
	@$(MAKE) --no-print-directory install RLIB=$(MEMCHECK_LIB) STAGE=$(CURDIR)/build/memcheck-stage PLAIN_ISA=1
	@command -v valgrind > /dev/null || { apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }
	TAVOLIN_LIB=$(MEMCHECK_LIB) R -d "$(VALGRIND)" --vanilla --no-echo -f scripts/testthat.R

# ---- Benchmarks: kernels (Google Benchmark), then fits against the peers ----
BENCHBUILD ?= $(CURDIR)/build/bench

bench: install
	cmake -S bench -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BENCHBUILD) -j$(JOBS)
	$(BENCHBUILD)/kernels --benchmark_min_time=0.2
	$(BENCHBUILD)/kernels_contaminated --benchmark_min_time=0.2
	TAVOLIN_LIB=$(RLIB) Rscript bench/fits.R

# tavolin: set-up, build and tests.  `make demo` and `make test` install what
# is missing on a Debian machine first.
SHELL := /bin/bash
.DEFAULT_GOAL := test

RLIB     ?= $(CURDIR)/.Rlib
STAGE    ?= $(CURDIR)/build/stage
CPPBUILD ?= $(CURDIR)/build/cpp
JOBS     ?= 4

DEBS = r-base-core r-base-dev liblapack-dev libopenblas-dev r-cran-testthat \
       r-cran-mclust r-cran-flexmix cmake g++ libgtest-dev libbenchmark-dev

# One BLAS thread: results and timings do not depend on the machine's cores.
export OPENBLAS_NUM_THREADS := 1
export OMP_NUM_THREADS := 1

.PHONY: deps install cpp-test r-test test demo check bench clean

deps:
	@missing=$$(for p in $(DEBS); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  sudo=$$([ "$$(id -u)" -eq 0 ] || echo sudo); \
	  $$sudo apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The package is installed from a clean copy so that several builds can run
# side by side (each with its own STAGE and RLIB).
install: deps
	@rm -rf $(STAGE) && mkdir -p $(STAGE)/tavolin $(RLIB)
	@tar --exclude=./build --exclude=./.Rlib --exclude=./.git --exclude='*.o' --exclude='*.so' \
	  -cf - . | tar -xf - -C $(STAGE)/tavolin
	@echo "Installing tavolin into $(RLIB)"
	@MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-docs --library=$(RLIB) $(STAGE)/tavolin \
	  > $(STAGE)/install.log 2>&1 || { cat $(STAGE)/install.log; exit 1; }

cpp-test: deps
	cmake -S tests/cpp -B $(CPPBUILD) -DCMAKE_BUILD_TYPE=Debug > /dev/null
	cmake --build $(CPPBUILD) -j$(JOBS)
	ctest --test-dir $(CPPBUILD) --output-on-failure -j$(JOBS)

r-test: install
	TAVOLIN_LIB=$(RLIB) Rscript scripts/testthat.R

# C++ tests first (sanitizer build), then the R suite; the output ends with
# the two runners' summary lines.
test: cpp-test r-test

demo: install
	@TAVOLIN_LIB=$(RLIB) Rscript demo/tavolin.R

check: deps
	@rm -rf build/check && mkdir -p build/check
	cd build/check && R CMD build --no-build-vignettes $(CURDIR) && \
	  R CMD check --no-manual tavolin_*.tar.gz

clean:
	rm -rf build .Rlib

# The two commands of the README:
#   make sample   build the 32-bit installer with the sample package and open it
#   make test     install what is missing, build every build, run every test
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
NATIVE := $(BUILD)/native
FUZZ := $(BUILD)/fuzz
X64 := $(BUILD)/x86_64
X86 := $(BUILD)/i686
VPACK := $(abspath $(NATIVE)/tools/vpack/vpack)
FUZZ_SECONDS ?= 20

.PHONY: all bootstrap native fuzz-build x86_64 i686 build test test-native test-fuzz test-win sample package clean
.PHONY: bench bench-smoke kit

all: build

bootstrap:
	@tools/bootstrap

# Each build's settings are its preset in CMakePresets.json, whose folders are
# build/<preset>; another BUILD moves the folders and the host tool with them.
ifeq ($(BUILD),build)
configure = cmake --preset $(1) >/dev/null
else
configure = cmake --preset $(1) -B $(BUILD)/$(1) $(if $(filter x86_64 i686,$(1)),-DVP_VPACK=$(VPACK)) >/dev/null
endif

native:
	$(call configure,native)
	cmake --build $(NATIVE) -j $(JOBS)

fuzz-build:
	$(call configure,fuzz)
	cmake --build $(FUZZ) -j $(JOBS)

x86_64: native
	$(call configure,x86_64)
	cmake --build $(X64) -j $(JOBS)

i686: native
	$(call configure,i686)
	cmake --build $(X86) -j $(JOBS)

build: native x86_64 i686 fuzz-build

test: bootstrap
	@start=$$(date +%s); \
	$(MAKE) --no-print-directory build && \
	$(MAKE) -k --no-print-directory test-native test-fuzz test-win bench-smoke; rc=$$?; \
	echo "make test: $$(( $$(date +%s) - start )) s"; exit $$rc

test-native:
	ctest --test-dir $(NATIVE) --output-on-failure

test-fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(FUZZ) --output-on-failure

# GUI tests under Wine now and then lose a window at process start (seen about
# once in sixty starts under load); a failing test gets one more try, so a
# real fault still fails twice and shows both outputs.
test-win:
	xvfb-run -a -s "-screen 0 1280x1024x24" ctest --test-dir $(X64) --output-on-failure --repeat until-pass:2

# Benchmarks print one table of figures, goals and pass/fail (bench/run.py);
# the smoke run only proves each still works, at a tiny size, judging nothing.
bench: native
	xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/run.py

bench-smoke: native
	xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/run.py --smoke

# make package PACKAGE=<folder> [OUT=<file.exe>] [ARCH=x86_64] [SIGN_CERT=<file.pfx> SIGN_PASS_FILE=<file>]
package: native
	@ARCH="$(ARCH)" SIGN_CERT="$(SIGN_CERT)" SIGN_PASS_FILE="$(SIGN_PASS_FILE)" VPACK="$(VPACK)" \
	  tools/make-package "$(PACKAGE)" $(if $(OUT),"$(OUT)")

# The author's kit: the release's vpack.exe and stub, the sample, the guide.
kit: i686
	@tools/make-kit dist/vantroPatch-kit.zip $(X86)/tools/vpack/vpack.exe $(X86)/bin/vantroPatch.stub

sample: bootstrap
	@$(MAKE) --no-print-directory i686 x86_64
	@tools/open-sample $(X86) $(X64)

clean:
	rm -rf $(BUILD) dist

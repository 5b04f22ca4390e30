# The two commands that matter: `make run` and `make test`. Both install what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
LAUNCHER := $(BUILD_DIR)/launcher/corvia-files-launcher

.PHONY: deps configure build run service demo package test unit integration bench fuzz check-sanitizers clean

# What the build needs; the targets below add only the groups they use (scripts/install-deps).
deps:
	scripts/install-deps build

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET) -j $(JOBS)

run: build
	$(LAUNCHER) $(ARGS)

# corvia-service on http://127.0.0.1:8000 with its state in build/service-data, where its TURN
# secret is made once (0600): never in the repository.
SERVICE_DATA := build/service-data
service:
	scripts/install-deps service
	mkdir -p -m 0700 $(SERVICE_DATA)
	test -s $(SERVICE_DATA)/turn-secret || (umask 077 && /usr/bin/python3 -c \
	  'import secrets; print(secrets.token_hex(32))' >$(SERVICE_DATA)/turn-secret)
	/usr/bin/python3 service/corvia-service --host 127.0.0.1 --port 8000 \
	  --data-dir $(SERVICE_DATA) --turn-secret-file $(SERVICE_DATA)/turn-secret

# The service with its test hooks, coturn and the launcher with its agent on this machine, serving a demo folder.
demo: build
	scripts/install-deps demo
	scripts/demo $(BUILD_DIR)

# The .deb of the two programs, written into the build folder.
package: build
	cmake --build --preset $(PRESET) -j $(JOBS) --target package

test: build
	scripts/install-deps test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The WebRTC stack's unit tests carry the label rtc; its interop tests, rtc and interop.
unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L 'unit|rtc' -LE interop

integration: build
	scripts/install-deps test
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -L integration

bench: build
	scripts/install-deps bench
	bench/run $(BUILD_DIR)
	bench/upload_bench.sh $(BUILD_DIR)
	bench/thumb_bench.sh $(BUILD_DIR)
	bench/page_bench.sh $(BUILD_DIR)
	bench/streams_bench.sh $(BUILD_DIR)
	bench/agent_idle.sh $(BUILD_DIR)
	bench/share_bench.sh $(BUILD_DIR)
	bench/rtc_bench.sh $(BUILD_DIR)
	bench/session_bench.sh $(BUILD_DIR)
	bench/mdns_bench.sh $(BUILD_DIR)
	bench/remote_bench.sh $(BUILD_DIR)
	bench/service_bench.sh

fuzz: deps
	scripts/install-deps fuzz
	scripts/run-fuzz

# Unit, integration and WebRTC tests under both sanitizers. GLib, libvips and usrsctp synchronise
# in ways TSan cannot see; reports from inside them are suppressed.
check-sanitizers:
	scripts/install-deps test
	$(MAKE) build PRESET=asan
	ctest --test-dir build/asan --output-on-failure -j $(JOBS) -L 'unit|integration|rtc'
	$(MAKE) build PRESET=tsan
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp $(TSAN_OPTIONS)" \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L 'unit|integration|rtc'

clean:
	rm -rf build

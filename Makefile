# Front door. `make` builds the Windows setup program; `make test` runs every test.
# Each target installs what it needs first (Debian packages, PyPI packages).
.PHONY: all deps deps-test windows host-test python-test e2e-test win-test test fuzz demo bench clean

all: windows

deps:
	./scripts/install-deps.sh build

deps-test:
	./scripts/install-deps.sh all

windows: deps
	./scripts/build-windows.sh

host-test: deps-test
	./scripts/test-host.sh

python-test: deps-test
	./scripts/test-python.sh

e2e-test: deps-test windows
	./scripts/test-e2e.sh

win-test: deps-test
	./scripts/test-windows.sh

test: deps-test
	./scripts/test-host.sh
	./scripts/test-python.sh
	./scripts/test-windows.sh
	./scripts/test-e2e.sh

fuzz: deps-test
	./scripts/fuzz.sh

demo: deps-test
	./scripts/demo.sh

bench: deps-test
	./scripts/bench.sh

clean:
	rm -rf build

# Tessary: `make run` starts the program, `make test` runs every test, `make bench` the benchmarks.
# Each of them first installs what is missing (scripts/bootstrap).

.PHONY: all bootstrap run test test-page bench

all: test

bootstrap:
	@./scripts/bootstrap

run: bootstrap
	@echo "make run: the desktop program is not built yet; only the page-side modules and their tests exist." >&2
	@exit 1

test: bootstrap
	@$(MAKE) --no-print-directory test-page

# Page-side unit and end-to-end tests (Node's own runner).
test-page:
	node --test test/*.test.js

bench: bootstrap
	node bench/run.js

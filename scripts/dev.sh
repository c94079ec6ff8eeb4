#!/usr/bin/env bash
# Sets up a fresh machine for marrowdale and runs the demo or the tests.
#
#   scripts/dev.sh demo    build and install the package, then run a short demo
#   scripts/dev.sh test    build and install the package, then run every test (C++ and Python)
#   scripts/dev.sh setup   only install what is missing and build
#   scripts/dev.sh test-asan  build with AddressSanitizer and UndefinedBehaviorSanitizer (its own
#                          venv .venv-asan and build folders) and run every test under them
#
# Each step installs only what is missing: Debian packages (g++, cmake, oneTBB, GoogleTest,
# msgpack-cxx), the project venv .venv on CPython 3.13, the build and test dependencies, and the
# package itself (an incremental rebuild when sources changed). Each long step announces itself on
# a line starting "==>". CMAKE_BUILD_PARALLEL_LEVEL, when set, caps the parallel jobs of the build
# and of the C++ tests.
#
# The package and the C++ core tests share one CMake build folder per variant (build/release,
# build/asan), so the core is compiled once for both. Warnings are errors in these builds
# (MARROWDALE_WERROR=OFF in the environment turns that off, e.g. for a compiler the project is not
# tested with).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
export MARROWDALE_WERROR="${MARROWDALE_WERROR:-ON}"

say() { printf '==> %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null 2>&1; then sudo "$@"; else
    say "need root to run: $*"; exit 1
  fi
}

install_debian_packages() {
  local wanted=(g++ cmake make libtbb-dev libgtest-dev libmsgpack-cxx-dev) missing=()
  for p in "${wanted[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    say "installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get install -y --no-install-recommends "${missing[@]}" ||
      { as_root apt-get update && as_root apt-get install -y --no-install-recommends "${missing[@]}"; }
  fi
}

# Prints the path of a working CPython 3.13, or fails with a clear message.
find_python313() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys' >/dev/null 2>&1; then
    command -v python3.13; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n 1 || true)"
    if [ -n "$v" ] && [ -x "$(pyenv prefix "$v")/bin/python3.13" ]; then
      echo "$(pyenv prefix "$v")/bin/python3.13"; return
    fi
  fi
  if [ -x /usr/bin/python3.13 ]; then echo /usr/bin/python3.13; return; fi
  say "CPython 3.13 not found (tried python3.13 on PATH, pyenv, /usr/bin/python3.13)"
  exit 1
}

ensure_venv() {
  if [ -x "$venv/bin/python" ] && "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    return
  fi
  local py
  py="$(find_python313)"
  say "creating .venv with $py"
  rm -rf "$venv"
  "$py" -m venv "$venv"
}

ensure_python_deps() {
  local stamp="$venv/.deps-$(sha256sum requirements-dev.txt | cut -c1-16)"
  if [ ! -f "$stamp" ]; then
    say "installing build and test dependencies"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt
    rm -f "$venv"/.deps-* && touch "$stamp"
  fi
}

# Builds and installs the package into the venv $1 from the build folder $2; with $3 = tests, the
# C++ core tests are built in the same folder, against the same compiled core.
build_package_into() {
  local python="$1/bin/python" build_dir="$2" cpp_tests=OFF
  [ "${3:-}" = tests ] && cpp_tests=ON
  MARROWDALE_CPP_TESTS="$cpp_tests" "$python" -m pip install -q --no-build-isolation --no-deps \
    --config-settings=build-dir="$build_dir" .
}

build_package() {
  say "building and installing marrowdale (compiles the C++ core: a few minutes the first time)"
  build_package_into "$venv" build/release "$@"
}

setup() {
  install_debian_packages
  ensure_venv
  ensure_python_deps
  build_package "$@"
}

# Runs the C++ core tests built in the folder $1.
run_cpp_tests() {
  say "running the C++ core tests ($1)"
  (cd "$1" && ctest --output-on-failure -j"$jobs")
}

run_python_tests() {
  say "running the Python tests"
  # From the tests folder's parent but against the installed package, not the source tree.
  "$venv/bin/python" -P -m pytest -q -p no:cacheprovider --import-mode=importlib tests "$@"
}

# The sanitizer variant, kept apart from the normal build: its own venv, build folders and C++ tests.
# Python itself is not instrumented, so the ASan runtime is preloaded, and with it the C++ runtime:
# ASan's interceptor of C++ throws must find the real one at start-up, or the first exception raised
# in the extension aborts the process. Allocations that cannot be served return null (MemoryError)
# instead of stopping the run; interpreter-owned leaks are not ours to report.
run_asan_tests() {
  local asan_venv="$root/.venv-asan"
  ensure_venv
  if [ ! -x "$asan_venv/bin/python" ]; then
    say "creating .venv-asan"
    "$venv/bin/python" -m venv "$asan_venv"
  fi
  local stamp="$asan_venv/.deps-$(sha256sum requirements-dev.txt | cut -c1-16)"
  if [ ! -f "$stamp" ]; then
    say "installing build and test dependencies into .venv-asan"
    "$asan_venv/bin/python" -m pip install -q -r requirements-dev.txt
    rm -f "$asan_venv"/.deps-* && touch "$stamp"
  fi
  export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  say "building and installing the sanitized marrowdale and C++ core tests into .venv-asan (several minutes the first time)"
  MARROWDALE_SANITIZE=ON build_package_into "$asan_venv" build/asan tests
  run_cpp_tests build/asan
  say "running the Python tests under the sanitizers"
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
    "$asan_venv/bin/python" -P -m pytest -q -p no:cacheprovider --import-mode=importlib tests "$@"
}

case "${1:-}" in
  setup) setup ;;
  demo) setup; "$venv/bin/python" -P examples/demo.py ;;
  test) shift; setup tests; run_cpp_tests build/release; run_python_tests "$@" ;;
  test-asan) shift; install_debian_packages; run_asan_tests "$@" ;;
  *) echo "usage: scripts/dev.sh demo|test|test-asan|setup" >&2; exit 2 ;;
esac

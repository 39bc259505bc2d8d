#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# The project's own checks: a warning is an error here.
NODEHARBOR_WERROR="${NODEHARBOR_WERROR:-ON}" "$here/scripts/setup.sh"
cd "${NODEHARBOR_BUILD_DIR:-$here/build}"
# As many tests at a time as there are processors; the checks that run two
# compilers or fuzzers of their own count as two.
ctest --output-on-failure --timeout 600 -j "${NODEHARBOR_TEST_JOBS:-$(nproc)}"

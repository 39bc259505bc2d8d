#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# The project's own checks: a warning is an error here.
NODEHARBOR_WERROR="${NODEHARBOR_WERROR:-ON}" "$here/scripts/setup.sh"
cd "${NODEHARBOR_BUILD_DIR:-$here/build}"
# One test at a time: several tests start real core processes and wait for
# them with the fixed readiness limits, which a loaded machine can exceed.
ctest --output-on-failure --timeout 600

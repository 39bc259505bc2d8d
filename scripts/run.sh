#!/usr/bin/env bash
# Installs what is missing, builds, and runs nodeharbor with the root
# directory ./run inside the checkout (bin/ and data/ live there).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
root="${NODEHARBOR_ROOT:-$here/run}"
mkdir -p "$root"
panel=15060
for a in "$@"; do case "$a" in -panel=*|--panel=*) panel="${a#*=}";; esac; done
echo "nodeharbor panel: http://127.0.0.1:${panel}/  (root directory: $root)"
exec "${NODEHARBOR_BUILD_DIR:-$here/build}/nodeharbor" -dir "$root" "$@"

#!/bin/bash
# scripts/bench ftps: the FTPS status read and an enable that changes the
# file, against the same steps done by hand, inside the sandbox (it starts
# vsftpd on port 21 through the systemctl stand-in's hook).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/ftps/bench_ftps"

#!/bin/bash
# scripts/bench backup-restore: restore_backup against tar -xzf as the
# account on the generated home of the creation benchmark (about 20,000 files
# and 700 MB), inside the sandbox (it adds an account and replaces its home,
# which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/backup-restore/bench_backup_restore"

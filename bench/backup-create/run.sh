#!/bin/bash
# scripts/bench backup-create: create_backup against `tar | gzip -6` by hand
# on a generated home of about 20,000 files and 700 MB, inside the sandbox
# (it adds an account and fills its home and the backup root, which must not
# touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/backup-create/bench_backup_create"

#!/bin/bash
# scripts/bench backup-names: CreateBackup and RestoreBackup through the
# Release daemon of a home of 300,000 empty files with long paths (they
# cost the quota nothing), with the daemon's peak and resident memory
# before and after each; inside the sandbox (it adds an account, fills its
# home and starts a private MariaDB server).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/backup-names/bench_backup_names"

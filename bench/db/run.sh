#!/bin/bash
# scripts/bench db: the database operations through the real client against
# a private MariaDB server, inside the sandbox (the server's socket directory
# is a tmpfs mounted over /run/mysqld, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/db/bench_db"

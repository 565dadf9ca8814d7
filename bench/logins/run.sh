#!/bin/bash
# scripts/bench logins: FTPS and SFTP logins over the Release daemon's socket
# against the same account tools run by hand, and an upload through a
# jailed FTPS login against one through an unjailed vsftpd, inside the
# sandbox (it adds hundreds of users and mounts homes).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/logins/bench_logins"

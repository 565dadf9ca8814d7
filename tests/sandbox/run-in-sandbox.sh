#!/bin/bash
# Runs one command inside private mount, network and pid namespaces, so that a
# test may add users, write configuration and start services without touching
# the machine: /etc, /usr, /var, /run and /tmp are overlays whose changes live
# in a tmpfs, /home and the agent's own trees are empty tmpfs mounts, and the
# network namespace holds only its own loopback.
#
# Usage: run-in-sandbox.sh COMMAND [ARG...]
#
# Recording stand-ins replace systemctl and the quota tools (see standins/).
# A test steers a stand-in through files in $QORIN_STANDIN_DIR (default
# /run/qorin-standins): NAME.out is printed to standard output, NAME.err to
# standard error, NAME.rc gives the exit status; every call is appended to
# calls.log as one line of tab-separated arguments.
#
# /run/qorin-sandbox names the mount and network namespaces of this sandbox.
# The tests' require_sandbox() compares it with their own namespaces, so a
# host-changing test binary started anywhere else refuses to run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${QORIN_SANDBOX_INNER:-}" != 1 ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "run-in-sandbox: must run as root" >&2
    exit 2
  fi
  scratch=$(mktemp -d /tmp/qorin-sandbox.XXXXXX)
  status=0
  QORIN_SANDBOX_INNER=1 QORIN_SANDBOX_SCRATCH="$scratch" \
    unshare --mount --net --pid --fork --mount-proc --propagation private \
    "$here/run-in-sandbox.sh" "$@" || status=$?
  rmdir "$scratch" 2>/dev/null || true
  exit "$status"
fi

scratch=$QORIN_SANDBOX_SCRATCH
mount -t tmpfs -o mode=0700 qorin-sandbox "$scratch"

# /tmp is an overlay too, not an empty tmpfs: the checkout and its build tree
# may live under /tmp (CI clones anywhere) and must stay visible.
for dir in etc usr var run tmp; do
  mkdir -p "$scratch/$dir.upper" "$scratch/$dir.work"
  mount -t overlay "qorin-$dir" \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir"
done

# A checkout under /home must stay visible through the empty /home.
repo=$(cd "$here/../.." && pwd -P)
if [[ $repo == /home/* ]]; then
  mkdir -p "$scratch/checkout"
  mount --bind "$repo" "$scratch/checkout"
fi
mount -t tmpfs -o mode=0755 qorin-home /home
if [[ $repo == /home/* ]]; then
  mkdir -p "$repo"
  mount --bind "$scratch/checkout" "$repo"
fi

for dir in /run/qorin /var/backups/qorin /var/log/qorin /etc/qorin \
           /var/lib/qorin-scratch /var/lib/qorin-sftp /var/lib/qorin-ftps /var/lib/qorin-cron; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 qorin-tree "$dir"
done

export QORIN_STANDIN_DIR=${QORIN_STANDIN_DIR:-/run/qorin-standins}
mkdir -p "$QORIN_STANDIN_DIR"
install -D -m 0755 "$here/standins/recording-standin" /usr/local/sbin/qorin-recording-standin
for tool in /usr/bin/systemctl /usr/sbin/quotaon /usr/sbin/quotaoff /usr/sbin/quotacheck \
            /usr/sbin/setquota /usr/sbin/repquota /usr/bin/quota; do
  rm -f "$tool"
  ln -s /usr/local/sbin/qorin-recording-standin "$tool"
done

ip link set lo up 2>/dev/null || true

# Written last: a sandbox that failed half-way is no sandbox.
printf '%s\n%s\n' "$(readlink /proc/self/ns/mnt)" "$(readlink /proc/self/ns/net)" > /run/qorin-sandbox
chmod 0444 /run/qorin-sandbox

cd /
exec "$@"

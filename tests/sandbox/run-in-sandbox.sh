#!/bin/bash
# Runs one command inside private mount, network and pid namespaces, so that a
# test may add users, write configuration and start services without touching
# the machine: /etc, /usr, /var, /run, /tmp, /srv, /opt and /root are overlays
# whose changes live in a tmpfs and vanish with the sandbox, /home and
# /dev/shm are empty tmpfs mounts, and the network namespace holds only its
# own loopback.
#
# Usage: run-in-sandbox.sh COMMAND [ARG...]
#
# What a test finds inside:
# - The agent's own trees (/run/qorin, /run/qorin-ftps, /etc/qorin,
#   /var/backups/qorin, /var/log/qorin, /var/lib/qorin-scratch,
#   /var/lib/qorin-sftp, /var/lib/qorin-ftps, /var/lib/qorin-cron,
#   /var/lib/qorin-accounts) are
#   absent, as on a fresh host, so the modes a test sees are the ones the
#   code under test made. A test that needs one makes it with the mode an
#   installation would give it.
# - nginx runs one worker (worker_processes 1), whatever the machine's
#   cores.
# - Passwords are hashed with yescrypt at cost 3 instead of 5 (pam_unix's
#   rounds=3 in /etc/pam.d/common-password).
# - A shell is pid 1 of the pid namespace. It runs COMMAND as its child,
#   passes SIGTERM and SIGINT on to it, reaps every orphan (so no zombie is
#   left for pkill or pgrep to count), and exits with COMMAND's status. When
#   it exits, the kernel kills whatever is left in the namespace; when the
#   outer unshare is killed (ctest's timeout), pid 1 is killed with it, so no
#   service started by a test outlives the test.
# - /run/qorin-sandbox names the mount and network namespaces of this sandbox.
#   The tests' require_sandbox() compares it with their own namespaces, so a
#   host-changing test binary started anywhere else refuses to run.
# - Recording stand-ins replace systemctl and the quota tools (see
#   standins/usr/local/sbin/qorin-recording-standin).
#   A test steers a stand-in through files in $QORIN_STANDIN_DIR (default
#   /run/qorin-standins). Every call is first appended to calls.log as one
#   line of tab-separated arguments (the tool's name first). Then, when an
#   executable NAME.hook exists, it runs with the same arguments and its
#   output and exit status are the stand-in's: a test maps "systemctl reload
#   nginx" to `nginx -s reload` of its private nginx, or "enable --now
#   X.mount" to a `mount --bind`. Without a hook the canned answer is used:
#   NAME.out is printed to standard output, NAME.err to standard error, and
#   NAME.rc gives the exit status (0 when absent).
set -euo pipefail

# Without $(...): each would fork.
here=${BASH_SOURCE[0]%/*}
[[ $here == "${BASH_SOURCE[0]}" ]] && here=.
cd "$here"
here=$PWD
cd - >/dev/null

agent_trees=(/run/qorin /run/qorin-ftps /etc/qorin /var/backups/qorin /var/log/qorin
             /var/lib/qorin-scratch /var/lib/qorin-sftp /var/lib/qorin-ftps /var/lib/qorin-cron
             /var/lib/qorin-accounts)

outer() {
  if ((EUID != 0)); then
    echo "run-in-sandbox: must run as root" >&2
    exit 2
  fi
  # The inner stage checks that it really is in namespaces of its own before
  # it mounts anything over /etc.
  # --kill-child: the namespace's pid 1 gets SIGKILL when unshare dies, and
  # with it every process of the namespace.
  QORIN_SANDBOX_STAGE=inner QORIN_SANDBOX_HOST_MNT=$(readlink /proc/self/ns/mnt) \
    exec unshare --mount --net --pid --fork --mount-proc --propagation private --kill-child \
    "$here/run-in-sandbox.sh" "$@"
}

inner_checks() {
  sandbox_mnt=$(readlink /proc/self/ns/mnt)
  if [[ $$ -ne 1 || $sandbox_mnt == "${QORIN_SANDBOX_HOST_MNT:-}" ]]; then
    echo "run-in-sandbox: the inner stage runs only as pid 1 of a new namespace" >&2
    exit 2
  fi
  unset QORIN_SANDBOX_STAGE QORIN_SANDBOX_HOST_MNT
}

make_overlays() {
  # The upper layers live on a tmpfs mounted over /dev/shm of this mount
  # namespace, so nothing is left on the machine. Each overlay keeps its own
  # reference to its upper layer, so the scratch mount can go once they stand
  # and /dev/shm becomes a fresh private one.
  # Every test starts a sandbox, so this starts as few processes as it can
  # (a fork and exec costs tens of milliseconds on some virtual machines):
  # one mkdir, one stat, one chown and chmod per distinct owner and mode
  # other than root's and 0755 (the ones mkdir gives), and one mount for all
  # the overlays.
  local scratch=/dev/shm
  mount -t tmpfs -o mode=0700 qorin-sandbox "$scratch"
  # /tmp is an overlay too, not an empty tmpfs: the checkout and its build
  # tree may live under /tmp (CI clones anywhere) and must stay visible.
  # /srv and /root take homes made outside /home and the dot files of the
  # clients a test runs as root; /opt takes other distributions' trees.
  local dirs=(etc usr var run tmp srv opt root) dir made=()
  for dir in "${dirs[@]}"; do made+=("$scratch/$dir.upper" "$scratch/$dir.work"); done
  mkdir -m 0755 "${made[@]}"
  # The root of an overlay takes its owner and mode from the upper layer:
  # /tmp must stay 1777, or no unprivileged process can write there.
  local -A owners=() modes=()
  local mode owner path
  while read -r mode owner path; do
    [[ $owner == 0:0 ]] || owners[$owner]+=" $scratch/${path#/}.upper"
    [[ $mode == 755 ]] || modes[$mode]+=" $scratch/${path#/}.upper"
  done < <(stat -c '%a %u:%g %n' "${dirs[@]/#//}")
  # The paths are this script's own, without spaces.
  for owner in "${!owners[@]}"; do chown "$owner" ${owners[$owner]}; done
  for mode in "${!modes[@]}"; do chmod "$mode" ${modes[$mode]}; done
  local table="$scratch/overlays.fstab"
  for dir in "${dirs[@]}"; do
    printf 'qorin-%s /%s overlay lowerdir=/%s,upperdir=%s/%s.upper,workdir=%s/%s.work 0 0\n' \
      "$dir" "$dir" "$dir" "$scratch" "$dir" "$scratch" "$dir"
  done > "$table"
  # A checkout below one of them (/tmp, /root, /srv: CI clones anywhere)
  # stays the machine's own, as one below /home does: what a test run keeps
  # in its build tree (an installed MariaDB data directory) must outlive the
  # sandbox. The directory is held open across the overlay's mount and bound
  # back over its path from there.
  local checkout_fd=
  case $repo/ in
    /etc/* | /usr/* | /var/* | /run/* | /tmp/* | /srv/* | /opt/* | /root/*) exec {checkout_fd}<"$repo" ;;
  esac
  mount --all --fstab "$table"
  if [[ -n $checkout_fd ]]; then
    mount --no-canonicalize --bind "/proc/self/fd/$checkout_fd" "$repo"
    exec {checkout_fd}<&-
  fi
  umount -l "$scratch"
  mount -t tmpfs -o mode=1777,nosuid,nodev qorin-shm /dev/shm
}

make_home() {
  # A checkout under /home must stay visible through the empty /home.
  if [[ $repo == /home/* ]]; then
    mkdir -p /run/qorin-sandbox-checkout
    mount --bind "$repo" /run/qorin-sandbox-checkout
  fi
  mount -t tmpfs -o mode=0755 qorin-home /home
  if [[ $repo == /home/* ]]; then
    mkdir -p "$repo"
    mount --move /run/qorin-sandbox-checkout "$repo"
    rmdir /run/qorin-sandbox-checkout
  fi
}

one_nginx_worker() {
  # Every reload forks a whole new generation of workers, and the tests
  # reload nginx thousands of times: with "auto" the suite's cost grew with
  # the machine's cores, and each worker costs about a tenth of a second of
  # CPU to fork, start and end on a slow machine. One worker is a generation
  # all the same: the reload wait tells the old one from the new one.
  local conf=/etc/nginx/nginx.conf lines i
  [[ -f $conf ]] || return 0
  mapfile -t lines < "$conf"
  for i in "${!lines[@]}"; do
    [[ ${lines[i]} == "worker_processes auto;" ]] && lines[i]="worker_processes 1;"
  done
  printf '%s\n' "${lines[@]}" > "$conf"
}

cheap_password_hashes() {
  # chpasswd hashes through PAM with yescrypt at cost 5, a third of a second
  # of CPU per password on a slow machine, and the tests set thousands of
  # passwords: the sandbox hashes at the lowest cost pam_unix takes (3). The
  # hashes stay yescrypt ones that every login checks as before.
  local conf=/etc/pam.d/common-password lines i
  [[ -f $conf ]] || return 0
  mapfile -t lines < "$conf"
  for i in "${!lines[@]}"; do
    [[ ${lines[i]} == *pam_unix.so*yescrypt* && ${lines[i]} != *rounds=* ]] &&
      lines[i]+=" rounds=3"
  done
  printf '%s\n' "${lines[@]}" > "$conf"
}

remove_agent_trees() {
  # Removing them in the overlays hides whatever the machine has there.
  rm -rf "${agent_trees[@]}"
}

install_standins() {
  export QORIN_STANDIN_DIR=${QORIN_STANDIN_DIR:-/run/qorin-standins}
  mkdir -p "$QORIN_STANDIN_DIR"
  # standins/ is laid out as it lands in /: the stand-in under
  # /usr/local/sbin and each tool a link to it, all in one copy.
  cp -RP --remove-destination "$here/standins/." /
}

write_marker() {
  # Written last: a sandbox that failed half-way is no sandbox.
  printf '%s\n%s\n' "$sandbox_mnt" "$(readlink /proc/self/ns/net)" \
    > /run/qorin-sandbox
  chmod 0444 /run/qorin-sandbox
}

# As pid 1: the command runs as a child (a background job of a script would
# have SIGINT and SIGQUIT ignored and standard input from /dev/null, hence env
# and the redirection); the shell reaps every child that the kernel hands it
# while it waits, and passes termination requests on.
run_as_init() {
  # A closed standard input would make the redirection fail.
  [[ -e /proc/self/fd/0 ]] || exec </dev/null
  local child="" status=0
  trap '[[ -n $child ]] && kill -TERM "$child" 2>/dev/null || true' TERM
  trap '[[ -n $child ]] && kill -INT "$child" 2>/dev/null || true' INT
  env --default-signal=INT,QUIT "$@" <&0 &
  child=$!
  while :; do
    wait "$child" && status=0 || status=$?
    # A wait cut short by a trapped signal returns while the child still runs.
    kill -0 "$child" 2>/dev/null || break
  done
  exit "$status"
}

if [[ "${QORIN_SANDBOX_STAGE:-}" != inner ]]; then
  outer "$@"
fi

inner_checks
# The checkout, with its build trees.
cd -P "$here/../.."
repo=$PWD
cd - >/dev/null
make_overlays
make_home
one_nginx_worker
cheap_password_hashes
remove_agent_trees
install_standins
ip link set lo up 2>/dev/null || true
write_marker
cd /
run_as_init "$@"

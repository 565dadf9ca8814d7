#!/bin/bash
# scripts/bench nginx-names: what nginx's server_names_hash_bucket_size costs.
# For each bucket size, nginx -t over the host's most names (160,000, 62,000
# vhosts of two names on ports 80 and 443 would be slower still; this is the
# port-80 table alone) and the time of 20,000 requests on one keep-alive
# connection to a name in the table. Inside the sandbox: it runs a private
# nginx, which must not touch this machine. Optional first argument: names.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [[ ! -f /run/qorin-sandbox ]]; then
  exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$here/run.sh" "${@:1}"
fi
# Called as run.sh BUILD_DIR [NAMES] from scripts/bench, or run.sh [NAMES] in the sandbox.
if [[ ${1:-} == /* ]]; then shift; fi
names=${1:-160000}
work=$(mktemp -d /tmp/nginx-names.XXXXXX)
# Long names (one label of 60 random letters and digits), 1,000 per vhost.
python3 - "$work" "$names" <<'PY'
import os, random, string, sys
work, total = sys.argv[1], int(sys.argv[2])
random.seed(7)
alphabet = string.ascii_lowercase + string.digits
os.makedirs(f"{work}/sites")
per = 1000
for f in range(0, total, per):
    with open(f"{work}/sites/{f}.conf", "w") as out:
        names = " ".join("".join(random.choice(alphabet) for _ in range(60)) + f"-{f + i}.test"
                         for i in range(min(per, total - f)))
        out.write(f"server {{\n    listen 8080;\n    server_name {names};\n    return 200 ok;\n}}\n")
with open(f"{work}/probe.conf", "w") as out:
    # As long as the others, so nginx compares it with its bucket's names.
    out.write("server {\n    listen 8080;\n    server_name " + "p" * 60 + "-probe.test;\n"
              "    return 200 probe;\n}\n")
PY
probe=$(printf 'p%.0s' $(seq 60))-probe.test
seconds() { python3 -c 'import sys,time; print(f"{time.time():.3f}")'; }
declare -A test_s rate
printf '%-8s %12s %16s\n' bucket 'nginx -t (s)' 'requests/s'
# 65472: the most nginx takes (64 KiB less a cache line).
for bucket in 2048 4096 16384 65472; do
  cat > "$work/nginx.conf" <<CONF
pid $work/nginx.pid;
error_log $work/error.log;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log off;
  server_names_hash_bucket_size $bucket;
  server_names_hash_max_size 16777216;
  include $work/probe.conf;
  include $work/sites/*.conf;
}
CONF
  start=$(seconds)
  /usr/sbin/nginx -t -q -c "$work/nginx.conf" -p "$work"
  end=$(seconds)
  /usr/sbin/nginx -c "$work/nginx.conf" -p "$work"
  for _ in $(seq 600); do
    curl -s -o /dev/null -H "Host: $probe" http://127.0.0.1:8080/ && break
    sleep 0.1
  done
  # One curl process, one connection: the lookup is most of nginx's work.
  urls=()
  for _ in $(seq 2000); do urls+=(-o /dev/null http://127.0.0.1:8080/); done
  rstart=$(seconds)
  for _ in $(seq 10); do curl -s -H "Host: $probe" "${urls[@]}"; done
  rend=$(seconds)
  kill -QUIT "$(cat "$work/nginx.pid")"
  for _ in $(seq 100); do [[ -f $work/nginx.pid ]] || break; sleep 0.1; done
  test_s[$bucket]=$(python3 -c "print($end - $start)")
  rate[$bucket]=$(python3 -c "print(20000 / ($rend - $rstart))")
  python3 -c "print(f'{$bucket:<8} {${test_s[$bucket]}:12.2f} {${rate[$bucket]}:16.0f}')"
done
# The include's bucket against the 2,048 bytes it had before.
python3 -c "print(f'ratio nginx_t_65472_over_2048 = {${test_s[65472]} / ${test_s[2048]}:.2f}')"
python3 -c "print(f'ratio requests_65472_over_2048 = {${rate[65472]} / ${rate[2048]}:.2f}')"
rm -rf "$work"

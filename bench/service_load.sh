#!/usr/bin/env bash
# Load benchmark of the service's command interface against nginx, measured in the same run on
# 127.0.0.1 with wrk over TLS: 16 connections (CONNECTIONS), every connection closed after its answer, so each
# request is a TCP connection and a full TLS handshake. nginx serves the service's own
# certificate (ECDSA P-256) with session resumption off, so both do the same work per request.
#   CheckKeyStatus: a driver round trip per request (the driver served by QBXFltSim);
#   refused:        a guarded command without the administrator password ("NO", nothing done);
#   nginx:          a fixed "OK" answer with keep-alive off.
#   (PLAIN=1 measures both over plain HTTP instead, the service with Tls=0.)
# Then a longer CheckKeyStatus run during which the service's resident memory is sampled.
# Goals: at least 0.7 of nginx's rate, p99 under 10 ms, no failed request, no memory growth.
#   bench/service_load.sh [build-dir]     (default build/release; needs wrk and nginx)
#   DURATION=10 MEMORY_DURATION=60 bench/service_load.sh
#   CONNECTIONS=4 bench/service_load.sh   (fewer clients: the latency of an unsaturated machine)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
duration=${DURATION:-10}
memory_duration=${MEMORY_DURATION:-60}
plain=${PLAIN:-0}
connections=${CONNECTIONS:-16}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "service_load: $tool is missing (scripts/deps bench installs it)" >&2; exit 2; }
done

# Command texts enciphered under the default command key, with a fixed first byte:
# "aFlag=CheckKeyStatus" CR LF, and "aFlag=cSetKeyUnplug" CR LF without the password.
check_path=/5ACA61B970BA86B956D059B571A277A76DBE47D726423C
refused_path=/5ACA61B970BA8699989666C056BB7A8584808183FD79

root=$(mktemp -d /tmp/qbx-bench.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT
export QBX_ROOT=$root QBX_SCM=builtin

free_port() {
  local port
  for port in $(shuf -i 20000-30000 -n 50); do
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
  echo "service_load: no free port" >&2; exit 1
}

wait_until() {  # command... : retries for 10 s
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

# The driver in the simulator.
"$build/driver/sim/QBXFltSim" 2>"$root/driver.log" &
pids+=($!)
wait_until test -S "$root/run/qbx/QBXInPort"

# The service, installed and started as the service manager starts it.
service_port=$(free_port)
mkdir -p "$root/opt/QBX"
cp "$build/service/QBX_S" "$root/opt/QBX/QBX_S"
printf '[Conn]\nPort=%s\nListenAddress=127.0.0.1\n' "$service_port" >"$root/opt/QBX/QBX.ini"
[ "$plain" = 1 ] && printf 'Tls=0\n' >>"$root/opt/QBX/QBX.ini"
echo bench-password | "$root/opt/QBX/QBX_S" --set-password >/dev/null
"$root/opt/QBX/QBX_S" --init-key >/dev/null
"$root/opt/QBX/QBX_S" /install /silent
QBX_SERVICE=QBX_S "$root/opt/QBX/QBX_S" 2>"$root/service.log" &
service_pid=$!
pids+=("$service_pid")
if [ "$plain" = 1 ]; then scheme=http; else scheme=https; fi
certificate=$root/etc/qbx/qbx_s.crt
fetch() { curl -s --noproxy '*' --cacert "$certificate" "$@"; }
wait_until fetch -f "$scheme://127.0.0.1:$service_port/"
[ "$(fetch "$scheme://127.0.0.1:$service_port$check_path")" = OK ] || { echo "service_load: CheckKeyStatus is not OK" >&2; exit 1; }
[ "$(fetch "$scheme://127.0.0.1:$service_port$refused_path")" = NO ] || { echo "service_load: the refused command is not NO" >&2; exit 1; }

# nginx answering "OK" and closing every connection.
nginx_port=$(free_port)
mkdir -p "$root/nginx"
cat >"$root/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $root/nginx/nginx.pid;
error_log $root/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $root/nginx/body;
  proxy_temp_path $root/nginx/proxy;
  fastcgi_temp_path $root/nginx/fastcgi;
  uwsgi_temp_path $root/nginx/uwsgi;
  scgi_temp_path $root/nginx/scgi;
  keepalive_timeout 0;
  server {
    listen 127.0.0.1:$nginx_port $([ "$plain" = 1 ] || echo ssl);
    $([ "$plain" = 1 ] || echo "ssl_certificate $certificate; ssl_certificate_key $root/etc/qbx/qbx_s.key;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache off; ssl_session_tickets off;")
    location / { default_type text/html; return 200 "OK"; }
  }
}
CONF
nginx -c "$root/nginx/nginx.conf" -p "$root/nginx" &
pids+=($!)
wait_until fetch -f "$scheme://127.0.0.1:$nginx_port/"

# wrk's summary as "requests/s p99-ms failed".
measure() {  # url seconds
  local out
  out=$(wrk -t 2 -c "$connections" -d "${2}s" --latency -H "Connection: close" "$1")
  echo "$out" >>"$root/wrk.log"
  echo "$out" | awk '
    /Requests\/sec:/ { rate = $2 }
    /^ +99%/ { v = $2; unit = v; gsub(/[0-9.]/, "", unit); sub(/[a-z]+$/, "", v);
               p99 = (unit == "us") ? v / 1000 : (unit == "s") ? v * 1000 : v }
    /Socket errors:/ { gsub(/,/, ""); failed += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { failed += $5 }
    END { printf "%.0f %.2f %d\n", rate, p99, failed }'
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status"; }

read -r nginx_rate nginx_p99 nginx_failed < <(measure "$scheme://127.0.0.1:$nginx_port/" "$duration")
read -r check_rate check_p99 check_failed < <(measure "$scheme://127.0.0.1:$service_port$check_path" "$duration")
read -r refused_rate refused_p99 refused_failed < <(measure "$scheme://127.0.0.1:$service_port$refused_path" "$duration")

rss_before=$(rss_kib)
( for _ in $(seq $((memory_duration / 10))); do sleep 10; rss_kib; done ) >"$root/rss.log" &
sampler=$!
read -r long_rate long_p99 long_failed < <(measure "$scheme://127.0.0.1:$service_port$check_path" "$memory_duration")
wait "$sampler" || true
mapfile -t samples <"$root/rss.log"
rss_after=$(rss_kib)

echo "over $scheme, $connections connections, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end"
printf '%-28s %12s %10s %8s %10s\n' run requests/s p99-ms failed vs-nginx
printf '%-28s %12s %10s %8s %10s\n' "nginx OK" "$nginx_rate" "$nginx_p99" "$nginx_failed" 1.00
printf '%-28s %12s %10s %8s %10.2f\n' "CheckKeyStatus" "$check_rate" "$check_p99" "$check_failed" \
  "$(awk -v a="$check_rate" -v b="$nginx_rate" 'BEGIN { print a / b }')"
printf '%-28s %12s %10s %8s %10.2f\n' "refused command" "$refused_rate" "$refused_p99" "$refused_failed" \
  "$(awk -v a="$refused_rate" -v b="$nginx_rate" 'BEGIN { print a / b }')"
printf '%-28s %12s %10s %8s %10.2f\n' "CheckKeyStatus ${memory_duration}s" "$long_rate" "$long_p99" "$long_failed" \
  "$(awk -v a="$long_rate" -v b="$nginx_rate" 'BEGIN { print a / b }')"
echo "service resident memory (KiB): before $rss_before, every 10 s: ${samples[*]}, after $rss_after"

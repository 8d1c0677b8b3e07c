#!/usr/bin/env bash
# The minimal pass-through FUSE file system (bench/MinimalPassthrough.cpp) served through
# /dev/fuse (classic: up to 16 threads) and through FUSE over io_uring with one serving thread per
# CPU (ring) and with eight (ring8), side by side in one run, on the jobs bench/fuse_fio.sh runs
# on a protected file (direct I/O, the database signature written at offset 0): throughput of
# each, the ratios to classic, and fio's total latency per I/O (p50, p99: submission and
# completion; the ring often answers before the submission returns) of each; each row ends
# with the machine's load average over the last minute. At the end, the ring mounts must have had
# their requests delivered by the ring, and the classic one by /dev/fuse only.
#   bench/fuse_uring.sh [seconds per job, default 4] [file size in MiB, default 256] [folder]
# The files lie in a new folder under folder (default /var/tmp, on disk as for bench/fuse_fio.sh);
# under /dev/shm (tmpfs, which takes direct I/O from Linux 6.6) no disk time hides the round trip.
# JOBS="randread:4k:1 ..." runs only the jobs given (pattern:block size:depth), each REPEAT times
# (default once).
# Needs root, /dev/fuse and a kernel with FUSE over io_uring (6.14 and later); the kernel's
# enable_uring parameter is set for the run and put back afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/fuse_mounts.sh"
seconds=${1:-4}
size=${2:-256}
parent=${3:-/var/tmp}
bin="$top/build/release"
parameter=/sys/module/fuse/parameters/enable_uring
command -v fio >/dev/null || { echo "fuse_uring: fio is missing (scripts/deps bench installs it)" >&2; exit 2; }
[ -w "$parameter" ] || { echo "fuse_uring: $parameter is missing or not writable: no FUSE over io_uring here" >&2; exit 2; }
"$top/scripts/build" release --target qbx_bench_minimal_passthrough >/dev/null

work=$(mktemp -d "$parent/qbxuring.XXXXXX")
setups=(classic ring ring8)
declare -A option=([classic]="" [ring]=--ring [ring8]=--ring=8)
for setup in "${setups[@]}"; do mkdir "$work/$setup"; done
before=$(cat "$parameter")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for setup in "${setups[@]}"; do
    dir=$work/$setup
    for _ in 1 2 3 4 5; do
      [ "$(stat -f -c %t "$dir" 2>/dev/null)" = 65735546 ] || break
      umount "$dir" 2>/dev/null || sleep 0.2
    done
    [ "$(stat -f -c %t "$dir" 2>/dev/null)" = 65735546 ] && umount -l "$dir" 2>/dev/null
  done
  echo "$before" > "$parameter"
  rm -rf "$work"
}
trap cleanup EXIT
echo Y > "$parameter"

for setup in "${setups[@]}"; do
  "$bin/bench/qbx_bench_minimal_passthrough" ${option[$setup]} "$work/$setup" 2>"$work/$setup.out" & pids+=($!)
done
wait_mounted fuse_uring "${setups[@]/#/$work/}"

signature=0x010f000008010000
for setup in "${setups[@]}"; do
  fio --name=layout --filename="$work/$setup/db.mdf" --size="${size}M" --rw=write --bs=1M --direct=1 \
      --ioengine=psync --output=/dev/null
done

# Throughput in bytes per second, then the total latency's p50 and p99 in nanoseconds.
run() {
  local setup=$1 rw=$2 bs=$3 depth=$4
  fio --buffer_pattern="$signature" --name=job --filename="$work/$setup/db.mdf" --size="${size}M" --rw="$rw" \
      --bs="$bs" --direct=1 --iodepth="$depth" --ioengine=libaio --runtime="$seconds" --time_based \
      --randrepeat=0 --lat_percentiles=1 --output-format=json |
    jq -r '.jobs[0] | (if .read.io_bytes > 0 then .read else .write end) as $d
           | "\($d.bw_bytes) \($d.lat_ns.percentile["50.000000"]) \($d.lat_ns.percentile["99.000000"])"'
}

printf '%-24s %8s %8s %6s %8s %6s | %-20s | %-20s | %5s\n' job classic ring /cl ring8 /cl \
  "p50 us: cl ring r8" "p99 us: cl ring r8" load
row=0
jobs=()
for pattern in randread:4k randwrite:4k randread:64k randwrite:64k read:1M write:1M; do
  jobs+=("$pattern:1" "$pattern:16")
done
[ -n "${JOBS:-}" ] && read -r -a jobs <<<"$JOBS"
for job in "${jobs[@]}"; do
  IFS=: read -r rw bs depth <<<"$job"
  for _ in $(seq "${REPEAT:-1}"); do
    # Rotate which setup runs first, so that none always meets the same neighbour.
    first=$((row++ % 3))
    order=("${setups[@]:first}" "${setups[@]:0:first}")
    declare -A result=()
    for setup in "${order[@]}"; do result[$setup]=$(run "$setup" "$rw" "$bs" "$depth"); done
    read -r load _ < /proc/loadavg
    read -r cb c50 c99 <<<"${result[classic]}"
    read -r rb r50 r99 <<<"${result[ring]}"
    read -r eb e50 e99 <<<"${result[ring8]}"
    awk -v l="$rw $bs direct qd$depth" -v cb="$cb" -v rb="$rb" -v eb="$eb" -v c50="$c50" -v r50="$r50" \
        -v e50="$e50" -v c99="$c99" -v r99="$r99" -v e99="$e99" -v load="$load" 'BEGIN {
      mib = 1048576
      printf "%-24s %8.1f %8.1f %6.2f %8.1f %6.2f | %6.0f %6.0f %6.0f | %6.0f %6.0f %6.0f | %5s\n", l,
             cb / mib, rb / mib, rb / cb, eb / mib, eb / cb, c50 / 1000, r50 / 1000, e50 / 1000,
             c99 / 1000, r99 / 1000, e99 / 1000, load }'
  done
done

# Each mount was served by the path it was meant to use.
kill -TERM "${pids[@]}"
wait "${pids[@]}" 2>/dev/null || true
pids=()
status=0
for setup in "${setups[@]}"; do
  served=$(grep -o 'served: .*' "$work/$setup.out" || true)
  ring=$(sed -n 's/.*, \([0-9]*\) ring/\1/p' <<<"$served")
  echo "$setup: ${served:-no count printed}"
  if [ -z "$ring" ] || { [ "$setup" != classic ] && [ "$ring" -eq 0 ]; } || { [ "$setup" = classic ] && [ "$ring" -ne 0 ]; }; then
    echo "fuse_uring: the $setup mount was not served as intended" >&2
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# The same fio jobs on a folder directly (native), through the minimal pass-through FUSE file
# system (bench/MinimalPassthrough.cpp) and through the QBXFlt engine, in one run; prints the
# throughput of each and the ratios QBXFlt / native and QBXFlt / minimal.
#   bench/fuse_fio.sh [seconds per job, default 4] [file size in MiB, default 256] [QBXFlt options...]
# Needs root and /dev/fuse. Caches stay warm: every setup reads what its layout wrote.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-4}
size=${2:-256}
shift $(( $# < 2 ? $# : 2 ))
bin="$top/build/release"
command -v fio >/dev/null || { echo "fuse_fio: fio is missing (scripts/deps bench installs it)" >&2; exit 2; }
"$top/scripts/build" release --target QBXFlt qbx_bench_minimal_passthrough >/dev/null

work=$(mktemp -d /var/tmp/qbxbench.XXXXXX)
mkdir "$work/native" "$work/minimal" "$work/qbxflt"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "$work/minimal" "$work/qbxflt"; do
    for _ in 1 2 3 4 5; do
      [ "$(stat -f -c %T "$dir" 2>/dev/null)" = fuseblk ] || [ "$(stat -f -c %T "$dir" 2>/dev/null)" = fuse ] || break
      umount "$dir" 2>/dev/null || sleep 0.2
    done
    umount -l "$dir" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/bench/qbx_bench_minimal_passthrough" "$work/minimal" & pids+=($!)
"$bin/driver/fuse/QBXFlt" --attach "$work/qbxflt" "$@" 2>/dev/null & pids+=($!)
for dir in "$work/minimal" "$work/qbxflt"; do
  for _ in $(seq 100); do
    [ "$(stat -f -c %t "$dir")" = 65735546 ] && break
    sleep 0.05
  done
  [ "$(stat -f -c %t "$dir")" = 65735546 ] || { echo "fuse_fio: $dir did not mount" >&2; exit 1; }
done

setups=(native minimal qbxflt)
for setup in "${setups[@]}"; do
  fio --name=layout --filename="$work/$setup/fio.dat" --size="${size}M" --rw=write --bs=1M --direct=1 \
      --ioengine=psync --output=/dev/null
done

# Bytes per second of one job.
run() {
  local setup=$1 rw=$2 bs=$3 direct=$4 depth=$5
  fio --name=job --filename="$work/$setup/fio.dat" --size="${size}M" --rw="$rw" --bs="$bs" --direct="$direct" \
      --iodepth="$depth" --ioengine=libaio --runtime="$seconds" --time_based --randrepeat=0 \
      --output-format=json | jq '.jobs[0].read.bw_bytes + .jobs[0].write.bw_bytes'
}

printf '%-22s %10s %10s %10s %9s %9s\n' job "native" "minimal" "QBXFlt" "/native" "/minimal"
printf '%-22s %10s %10s %10s\n' "" "MiB/s" "MiB/s" "MiB/s"
for pattern in read:1M write:1M randread:4k randwrite:4k randread:64k randwrite:64k; do
  rw=${pattern%%:*}
  bs=${pattern##*:}
  for direct in 1 0; do
    for depth in 1 16; do
      declare -A rate=()
      for setup in "${setups[@]}"; do rate[$setup]=$(run "$setup" "$rw" "$bs" "$direct" "$depth"); done
      label="$rw $bs $([ "$direct" = 1 ] && echo direct || echo buffered) qd$depth"
      awk -v l="$label" -v n="${rate[native]}" -v m="${rate[minimal]}" -v q="${rate[qbxflt]}" 'BEGIN {
        mib = 1048576
        printf "%-22s %10.1f %10.1f %10.1f %9.2f %9.2f\n", l, n / mib, m / mib, q / mib, q / n, q / m }'
    done
  done
done

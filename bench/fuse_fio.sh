#!/usr/bin/env bash
# The same fio jobs on a folder directly (native), through the minimal pass-through FUSE file
# system (bench/MinimalPassthrough.cpp), through the same with extended-attribute reads
# (minimal+x: the kernel then asks it for security.capability before every write, as it asks
# QBXFlt, which keeps extended attributes) and through QBXFlt with the driver loaded, in one run;
# prints the throughput of each and the ratios QBXFlt / native, QBXFlt / minimal and
# QBXFlt / minimal+x, first on a file without a record, then on a protected database file. For
# the protected file fio runs as the database server: a copy of fio named sqlservr, owned by root, which QBXFlt trusts
# (--sqlserver-exe), so that its reads and writes of the header region are deciphered and
# enciphered, and the file is opened with direct I/O.
#   [ROUNDS=N] [QBXFLT_BEFORE=PATH] bench/fuse_fio.sh [seconds per job, default 4]
#       [file size in MiB, default 256] [QBXFlt options...]
# With QBXFLT_BEFORE=PATH (an earlier build of QBXFlt) that daemon runs beside it, with the same
# options, and its column and the ratio QBXFlt / before are printed too. With ROUNDS=N every job
# runs N times on each setup, the setups taking turns, and each column is the median of its N
# runs: on a shared machine one run of a few seconds can be off by half. Each row ends with the
# machine's load average over the last minute, taken when the row was measured. At the end, the
# protected file must still carry its header enciphered under each daemon.
# Needs root and /dev/fuse. Caches stay warm: every setup reads what its layout wrote.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source "$top/bench/fuse_mounts.sh"
seconds=${1:-4}
size=${2:-256}
rounds=${ROUNDS:-1}
shift $(( $# < 2 ? $# : 2 ))
bin="$top/build/release"
command -v fio >/dev/null || { echo "fuse_fio: fio is missing (scripts/deps bench installs it)" >&2; exit 2; }
"$top/scripts/build" release --target QBXFlt qbx_bench_minimal_passthrough qbx_bench_plug_key >/dev/null

work=$(mktemp -d /var/tmp/qbxbench.XXXXXX)
mkdir "$work/native" "$work/minimal" "$work/minimalx" "$work/qbxflt" "$work/before" "$work/bin" "$work/root" "$work/rootb"
# The driver's ports live under a root prefix of the benchmark's own.
export QBX_ROOT="$work/root"
install -m 0755 -o root "$(command -v fio)" "$work/bin/sqlservr"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for dir in "$work/minimal" "$work/minimalx" "$work/qbxflt" "$work/before"; do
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
"$bin/bench/qbx_bench_minimal_passthrough" --xattr "$work/minimalx" & pids+=($!)
"$bin/driver/fuse/QBXFlt" --attach "$work/qbxflt" --sqlserver-exe "$work/bin/sqlservr" --sqlserver-user root "$@" 2>/dev/null &
qbxflt=$!
pids+=($qbxflt)
setups=(native minimal minimalx qbxflt)
mounts=("$work/minimal" "$work/minimalx" "$work/qbxflt")
if [ -n "${QBXFLT_BEFORE:-}" ]; then
  # Its ports under a root prefix of its own.
  QBX_ROOT="$work/rootb" "$QBXFLT_BEFORE" --attach "$work/before" --sqlserver-exe "$work/bin/sqlservr" \
      --sqlserver-user root "$@" 2>/dev/null &
  before=$!
  pids+=($before)
  setups+=(before)
  mounts+=("$work/before")
fi
wait_mounted fuse_fio "${mounts[@]}"

for root in "$work/root" ${QBXFLT_BEFORE:+"$work/rootb"}; do
  for _ in $(seq 100); do
    QBX_ROOT="$root" "$bin/bench/qbx_bench_plug_key" 2>/dev/null && break
    sleep 0.05
  done
done

# fio.dat: a file without a record. db.mdf: a database file (its first page carries the
# database signature), enciphered in place when the database server first opens it.
for setup in "${setups[@]}"; do
  for file in fio.dat db.mdf; do
    fio --name=layout --filename="$work/$setup/$file" --size="${size}M" --rw=write --bs=1M --direct=1 \
        --ioengine=psync --output=/dev/null
  done
  printf '\x01\x0f\x00\x00\x08\x01\x00\x00' | dd of="$work/$setup/db.mdf" conv=notrunc status=none
done

signature=0x010f000008010000
# Bytes per second of one job.
run() {
  local setup=$1 file=$2 rw=$3 bs=$4 direct=$5 depth=$6
  local program=fio pattern=()
  [ "$file" = db.mdf ] && program="$work/bin/sqlservr" && pattern=(--buffer_pattern="$signature")
  "$program" "${pattern[@]}" --name=job --filename="$work/$setup/$file" --size="${size}M" --rw="$rw" --bs="$bs" --direct="$direct" \
      --iodepth="$depth" --ioengine=libaio --runtime="$seconds" --time_based --randrepeat=0 \
      --output-format=json | jq '.jobs[0].read.bw_bytes + .jobs[0].write.bw_bytes'
}

# The median of the numbers given (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

for file in fio.dat db.mdf; do
  [ "$file" = fio.dat ] && echo "== a file without a record" || echo "== a protected file, read and written by the database server"
  printf '%-22s %9s %9s %9s %9s %8s %8s %10s' job "native" "minimal" "minimal+x" "QBXFlt" "/native" "/minimal" "/minimal+x"
  [ -n "${QBXFLT_BEFORE:-}" ] && printf ' %9s %8s' "before" "/before"
  printf ' %5s\n' load
  printf '%-22s %9s %9s %9s %9s\n' "" "MiB/s" "MiB/s" "MiB/s" "MiB/s"
  for pattern in read:1M write:1M randread:4k randwrite:4k randread:64k randwrite:64k; do
    rw=${pattern%%:*}
    bs=${pattern##*:}
    for direct in 1 0; do
      for depth in 1 16; do
        declare -A runs=() rate=()
        for _ in $(seq "$rounds"); do
          for setup in "${setups[@]}"; do runs[$setup]+=" $(run "$setup" "$file" "$rw" "$bs" "$direct" "$depth")"; done
        done
        for setup in "${setups[@]}"; do rate[$setup]=$(median ${runs[$setup]}); done
        label="$rw $bs $([ "$direct" = 1 ] && echo direct || echo buffered) qd$depth"
        read -r load _ < /proc/loadavg
        awk -v l="$label" -v n="${rate[native]}" -v m="${rate[minimal]}" -v x="${rate[minimalx]}" -v q="${rate[qbxflt]}" \
            -v b="${rate[before]:-}" -v load="$load" 'BEGIN {
          mib = 1048576
          printf "%-22s %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f %10.2f", l, n / mib, m / mib, x / mib, q / mib, q / n, q / m, q / x
          if (b != "") printf " %9.1f %8.2f", b / mib, q / b
          printf " %5s\n", load }'
      done
    done
  done
done

# The protected file's header is still stored enciphered under the bench key (qbx_bench_plug_key):
# the writers wrote the signature wherever they wrote offset 0, so the file kept its record.
kill -TERM "$qbxflt" ${before:+"$before"}
wait "$qbxflt" ${before:+"$before"} 2>/dev/null || true
status=0
for setup in qbxflt ${before:+before}; do
  first=$(head -c 8 "$work/$setup/db.mdf" | od -An -tx1 | tr -d ' \n')
  plain=$(head -c 8 "$work/$setup/db.mdf" | openssl enc -d -des-ecb -nopad -K 0e329232ea6d0d73 -provider legacy -provider default | od -An -tx1 | tr -d ' \n')
  if [ "$first" != "${signature#0x}" ] && [ "$plain" = "${signature#0x}" ]; then
    echo "$setup db.mdf: the header is stored enciphered after the run"
  else
    echo "$setup db.mdf: the header is NOT stored enciphered after the run (stored $first)" >&2
    status=1
  fi
done
exit $status

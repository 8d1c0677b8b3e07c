# Sourced by the FUSE benchmarks.
# wait_mounted NAME DIR...: waits up to five seconds for each DIR to become a FUSE mount; a DIR
# that does not ends the script, with the message prefixed by NAME.
wait_mounted() {
  local name=$1 dir
  shift
  for dir in "$@"; do
    for _ in $(seq 100); do
      [ "$(stat -f -c %t "$dir")" = 65735546 ] && break
      sleep 0.05
    done
    [ "$(stat -f -c %t "$dir")" = 65735546 ] || { echo "$name: $dir did not mount" >&2; exit 1; }
  done
}

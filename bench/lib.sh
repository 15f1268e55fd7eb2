# Helpers the benchmark scripts share; sourced, not run. Callers set `me` to their own name for
# the messages.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until something accepts on the port; with a PID, gives up at once when
# that process has exited.
wait_listening() {
  local port=$1 pid=${2:-}
  for _ in $(seq 1 200); do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "$me: server $pid exited" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$me: nothing listens on $port" >&2
  return 1
}

# The median of the numbers in a file, one a line.
median_of() {
  sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

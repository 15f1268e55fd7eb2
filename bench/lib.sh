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

# Stops the processes the script started, by their PIDs, and removes its scratch folder; for
# `trap stop_bench_processes EXIT`. Callers keep the PIDs in ours_pid and nginx_pid and the
# folder in tmp.
stop_bench_processes() {
  for pid in ${ours_pid:-} ${nginx_pid:-}; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "${tmp:?}"
}

# Starts nginx answering every request with the health reply's body, as the machine's yardstick,
# under "$tmp/nginx"; sets nginx_port and nginx_pid.
start_yardstick_nginx() {
  nginx_port=$(free_port)
  mkdir -p "$tmp/nginx/logs"
  cat >"$tmp/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
worker_rlimit_nofile 20000;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log error;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / {
      default_type application/json;
      return 200 '{"ok":true,"server":"tesvo-mcp"}';
    }
  }
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" 2>"$tmp/nginx.err" &
  nginx_pid=$!
  wait_listening "$nginx_port" "$nginx_pid"
}

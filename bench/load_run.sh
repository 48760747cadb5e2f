#!/usr/bin/env bash
# A load run: builds the Release (bench) preset, starts the server in a fresh
# application root with enough slots and a generated map, runs tf_loadclient
# against it and prints the figures: players joined and disconnected, the
# effective steps per second, the whole tick's p99 and maximum, the steps the
# catch-up clamp dropped, the server's CPU use and its bytes per second per
# client. The tick figures come from the server's "loop stats:" lines (one a
# minute, and one for the last part when it stops); the worst window counts.
#
#   bench/load_run.sh [--clients N] [--seconds S] [--port P] [--processes K] [--keep]
#
# --processes splits the players over K load clients run side by side (each
# decodes its share of the range-coded traffic on its own cores); --keep
# leaves the application root (with server.log and the load reports) behind.
set -euo pipefail

clients=64
seconds=60
port=27950
processes=1
keep=0
while (($#)); do
  case "$1" in
    --clients) clients="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --processes) processes="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: bench/load_run.sh [--clients N] [--seconds S] [--port P] [--processes K] [--keep]" >&2; exit 2 ;;
  esac
done
if ((clients < 1 || clients > 255)); then
  echo "load_run: --clients must be 1..255 (player ids are one byte)" >&2
  exit 2
fi
if ((processes < 1 || processes > clients)); then
  echo "load_run: --processes must be 1..clients" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
TF_PRESET=bench bash scripts/build.sh --target Tumbleforge tf_loadclient tf_mapgen >/dev/null
build=build/bench

root="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if ((keep)); then echo "application root kept: $root"; else rm -rf "$root"; fi
}
trap cleanup EXIT

cp "$build/apps/tumbleforge/Tumbleforge" "$root/Tumbleforge"
cp VERSION "$root/VERSION"
mkdir -p "$root/maps"
"$build/tools/mapgen/tf_mapgen" hills "$root/maps/hills.vxl" >/dev/null
cat >"$root/config.toml" <<EOF
[admin]
password = "load-run-admin-secret"
[bots]
enabled = false
[server]
max_players = $clients
[network]
max_connections = $((clients + 8))
[game]
default_map = "hills"
EOF

: >"$root/server.log"
(cd "$root" && exec ./Tumbleforge --port "$port") >"$root/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q "Server started" "$root/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$root/server.log" >&2; exit 1; }
  sleep 0.1
done
grep -q "Server started" "$root/server.log" || { echo "load_run: the server did not start" >&2; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
cpu_before=$(cpu_ticks)
started=$(date +%s.%N)
load_pids=()
for ((k = 0; k < processes; ++k)); do
  share=$(((clients + k) / processes))
  "$build/tools/loadclient/tf_loadclient" --port "$port" --clients "$share" --seconds "$seconds" \
    --name-prefix "load${k}_" >"$root/load$k.txt" 2>&1 &
  load_pids+=($!)
done
load_status=0
for pid in "${load_pids[@]}"; do wait "$pid" || load_status=$?; done
ended=$(date +%s.%N)
cpu_after=$(cpu_ticks)

kill -TERM "$server_pid"
for _ in $(seq 1 300); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
wait "$server_pid" 2>/dev/null || true
server_pid=""

hz=$(getconf CLK_TCK)
echo "load run: clients=$clients seconds=$seconds (tf_loadclient exit $load_status)"
cat "$root"/load*.txt | awk '/^total clients=/ {
    for (i = 2; i <= 4; ++i) { split($i, kv, "="); t[kv[1]] += kv[2] }
    n++
  }
  END { printf "players: clients=%d joined=%d disconnected=%d (%d load client(s))\n", t["clients"], t["joined"], t["disconnected"], n }'
awk -v b="$cpu_before" -v a="$cpu_after" -v hz="$hz" -v s="$started" -v e="$ended" \
  'BEGIN { printf "server CPU: %.1f%% of one core over %.1f s\n", (a - b) / hz / (e - s) * 100, e - s }'
grep -o "loop stats: .*" "$root/server.log" | awk -v clients="$clients" '
  {
    for (i = 3; i <= NF; ++i) {
      split($i, kv, "=")
      v = kv[2]; gsub(/[%a-zA-Z\/]+$/, "", v); f[kv[1]] = v + 0
    }
    w = f["window"]; if (w <= 0) next
    print "  " $0
    windows++
    if (windows == 1 || f["steps_per_second"] < min_sps) min_sps = f["steps_per_second"]
    if (f["tick_p99"] > p99) p99 = f["tick_p99"]
    if (f["tick_max"] > max) max = f["tick_max"]
    dropped += f["dropped_steps"]
    out += f["net_out"] * w; in_ += f["net_in"] * w; total_w += w
    gameplay += f["gameplay_busy"] * w; network += f["network_busy"] * w
  }
  END {
    if (windows == 0) { print "no loop stats lines in the server log"; exit }
    printf "steps per second (worst window): %.2f\n", min_sps
    printf "tick p99 (worst window): %.2f ms, tick max: %.2f ms\n", p99, max
    printf "dropped steps: %d\n", dropped
    printf "busy: gameplay thread %.1f%%, network thread %.1f%%\n", gameplay / total_w, network / total_w
    printf "bytes per second per client: out %.0f, in %.0f\n", out / total_w / clients, in_ / total_w / clients
  }'

#!/usr/bin/env bash
# A bounded soak run: the server in a fresh root on loopback, the lossy UDP
# relay in front of it, and the load client driving many players through the
# relay. At the end it prints who joined and who was dropped, the worst tick
# from the server's `tick stats:` lines, and the server's resident memory at
# start, after joining, after the warm-up and at the end.
#
#   tools/soak/soak.sh [--build DIR] [--clients N] [--minutes M] [--loss PCT]
#                      [--delay MS] [--jitter MS] [--reorder PCT] [--warmup-minutes M]
#                      [--port P] [--keep DIR]
#
# DIR is a configured and built tree (default build/default). --keep copies the
# server log, the RSS samples and the load report into DIR. Exit status 0 when
# every player joined and stayed, 1 otherwise, 2 for bad usage.
set -euo pipefail

build=build/default
clients=64
minutes=30
warmup_minutes=5
loss=5
delay=20
jitter=10
reorder=1
port=$((20000 + RANDOM % 20000))
keep=

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

number() { [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]] || usage; }

while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --build) build=$2 ;;
    --clients) clients=$2 ;;
    --minutes) minutes=$2 ;;
    --warmup-minutes) warmup_minutes=$2 ;;
    --loss) loss=$2 ;;
    --delay) delay=$2 ;;
    --jitter) jitter=$2 ;;
    --reorder) reorder=$2 ;;
    --port) port=$2 ;;
    --keep) keep=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for value in "$clients" "$minutes" "$warmup_minutes" "$loss" "$delay" "$jitter" "$reorder" "$port"; do
  number "$value"
done

build=$(cd "$build" && pwd)
server_bin=$build/apps/tumbleforge/Tumbleforge
proxy_bin=$build/tools/soak/tf_udpproxy
load_bin=$build/tools/loadclient/tf_loadclient
mapgen_bin=$build/tools/mapgen/tf_mapgen
for bin in "$server_bin" "$proxy_bin" "$load_bin" "$mapgen_bin"; do
  [[ -x $bin ]] || { echo "soak: $bin is missing; build the tree first" >&2; exit 2; }
done

seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
warmup_seconds=$(awk -v m="$warmup_minutes" 'BEGIN { printf "%d", m * 60 }')
proxy_port=$((port + 1))
root=$(mktemp -d "${TMPDIR:-/tmp}/tf-soak.XXXXXX")
server_pid=
proxy_pid=
load_pid=

cleanup() {
  for pid in "$load_pid" "$proxy_pid" "$server_pid"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  if [[ -n $keep ]]; then
    mkdir -p "$keep"
    cp "$root"/stderr.txt "$root"/rss.txt "$root"/load.txt "$root"/proxy.txt "$keep"/ 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# A fresh application root with our own generated map.
mkdir -p "$root/maps"
"$mapgen_bin" hills "$root/maps/SoakHills.vxl" >/dev/null
echo "0.0.0" >"$root/VERSION"
cat >"$root/config.toml" <<EOF
[server]
max_players = $clients
[game]
default_map = "SoakHills"
[network]
max_connections = $((clients + 16))
[admin]
password = "soak-run-only-secret-$RANDOM$RANDOM"
[bots]
enabled = false
EOF
ln "$server_bin" "$root/Tumbleforge" 2>/dev/null || cp "$server_bin" "$root/Tumbleforge"

(cd "$root" && exec ./Tumbleforge --port "$port" </dev/null >stderr.txt 2>&1) &
server_pid=$!
for _ in $(seq 300); do
  grep -q "Server started: " "$root/stderr.txt" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$root/stderr.txt" >&2; exit 1; }
  sleep 0.1
done
grep -q "Server started: " "$root/stderr.txt" || { echo "soak: the server did not start" >&2; exit 1; }
rss_start=$(rss_kb)

"$proxy_bin" --listen "$proxy_port" --target "$port" --loss "$loss" --delay "$delay" --jitter "$jitter" \
  --reorder "$reorder" --seconds $((seconds + 60)) >"$root/proxy.txt" 2>&1 &
proxy_pid=$!
"$load_bin" --port "$proxy_port" --clients "$clients" --seconds "$seconds" --name-prefix soak \
  >"$root/load.txt" 2>&1 &
load_pid=$!

echo "soak: $clients clients for $minutes min, loss ${loss}% delay ${delay}+${jitter} ms reorder ${reorder}%"
started=$SECONDS
rss_joined=
rss_warm=
: >"$root/rss.txt"
while kill -0 "$load_pid" 2>/dev/null; do
  sleep 10
  elapsed=$((SECONDS - started))
  now_kb=$(rss_kb)
  echo "$elapsed $now_kb" >>"$root/rss.txt"
  # Joined: the log has announced every player.
  if [[ -z $rss_joined ]] && (($(grep -c ") joined wire team " "$root/stderr.txt" || true) >= clients)); then
    rss_joined=$now_kb
    echo "soak: all joined after ${elapsed}s, rss $(mb "$now_kb") MB"
  fi
  if [[ -z $rss_warm ]] && ((elapsed >= warmup_seconds)); then
    rss_warm=$now_kb
    echo "soak: after warm-up ${elapsed}s, rss $(mb "$now_kb") MB"
  fi
  if ((elapsed % 300 < 10)); then echo "soak: ${elapsed}s rss $(mb "$now_kb") MB"; fi
done
load_status=0
wait "$load_pid" || load_status=$?
load_pid=
rss_end=$(rss_kb)
kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true
proxy_pid=

totals=$(grep "^total clients=" "$root/load.txt" || echo "total clients=? joined=? disconnected=?")
worst_tick=$(grep -o "tick stats: avg=[0-9.]*ms max=[0-9.]*ms" "$root/stderr.txt" |
  sed 's/.*max=\([0-9.]*\)ms/\1/' | sort -g | tail -1)
# The least and most RSS after the warm-up: how flat memory stayed.
flat=$(awk -v from="$warmup_seconds" '$1 >= from { if (lo == "" || $2 < lo) lo = $2; if ($2 > hi) hi = $2 }
  END { if (lo == "") print "n/a"; else printf "%.1f MB (%.1f..%.1f)", (hi - lo) / 1024, lo / 1024, hi / 1024 }' \
  "$root/rss.txt")
warnings=$(grep -c "anticheat " "$root/stderr.txt" || true)

echo "soak: ${totals#total }"
echo "soak: worst tick ${worst_tick:-n/a} ms over $(grep -c "tick stats:" "$root/stderr.txt" || true) windows"
echo "soak: rss start $(mb "$rss_start") MB, joined $(mb "${rss_joined:-0}") MB, after warm-up" \
  "$(mb "${rss_warm:-0}") MB, end $(mb "$rss_end") MB; spread after warm-up $flat"
echo "soak: anticheat lines $warnings"
sed 's/^/soak: /' "$root/proxy.txt"
exit $((load_status != 0))

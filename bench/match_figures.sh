#!/usr/bin/env bash
# The match figures: whole rounds of twelve bots on the generated
# battlefield, watched by the match suite's spectator (tf_e2e_match_tests),
# and what they show of the bots' water exits and building work:
#   - the longest swim of each round (seconds from the first update in the
#     water until the bot has stood on dry ground, with the bot and where),
#     and how many swims took longer than 15 s;
#   - block lines, single blocks and constructs the bots placed;
#   - schematic tasks started, schematic sites started and steps built, from
#     the worker's "AI behavior" lines.
# By default three team deathmatch rounds as the suite plays them (score
# limit 30, ten minutes at most) and one round of five minutes without a
# reachable score limit, two at a time. The long round is capture the flag
# unless --long-mode says otherwise: in team deathmatch every bot of the
# suite's population takes the assault role, whose post lies beside the
# enemy's spawn, and a bot starts a structure of its own only while it holds
# its post; the flag's defenders hold theirs. Each round is a gtest run of its
# own; a failed expectation is shown beside the figures and does not stop the
# others.
#
#   bench/match_figures.sh [--worker thread|process] [--rounds N] [--long-minutes M]
#                          [--long-mode MODE] [--parallel K] [--keep DIR]
#
# --long-minutes 0 leaves the long round out; --keep writes every round's
# output and server log into DIR.
set -euo pipefail

worker=thread
rounds=3
long_minutes=5
long_mode=ctf
parallel=2
keep=""
usage="usage: bench/match_figures.sh [--worker thread|process] [--rounds N] [--long-minutes M] [--long-mode MODE] [--parallel K] [--keep DIR]"
while (($#)); do
  case "$1" in
    --worker) worker="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --long-minutes) long_minutes="$2"; shift 2 ;;
    --long-mode) long_mode="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if ! [[ "$long_mode" =~ ^[a-z]+$ ]]; then
  echo "match_figures: --long-mode takes a mode code such as ctf or tdm" >&2
  exit 2
fi
if [[ "$worker" != thread && "$worker" != process ]]; then
  echo "match_figures: --worker must be thread or process" >&2
  exit 2
fi
for number in "$rounds" "$long_minutes" "$parallel"; do
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "$usage" >&2
    exit 2
  fi
done
# A round keeps about two cores busy; more side by side only stretches them all.
if ((parallel < 1 || parallel > 4)); then
  echo "match_figures: --parallel must be 1..4" >&2
  exit 2
fi

cd "$(dirname "$0")/.."
build=build/default
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" -j3 --target tf_e2e_match_tests Tumbleforge TumbleforgeAI >/dev/null
program="$(find "$build" -type f -name tf_e2e_match_tests -perm -u+x | head -n 1)"
if [[ -z "$program" ]]; then
  echo "match_figures: tf_e2e_match_tests was not built" >&2
  exit 1
fi

out="${keep:-$(mktemp -d)}"
mkdir -p "$out" "$out/tmp"
if [[ -z "$keep" ]]; then
  trap 'rm -rf "$out"' EXIT
fi

names=()
settings=()
for ((i = 1; i <= rounds; ++i)); do
  names+=("round-$i-tdm")
  settings+=("")
done
if ((long_minutes > 0)); then
  names+=("long-${long_minutes}min-${long_mode}")
  settings+=("TF_MATCH_MODE=$long_mode TF_MATCH_TIME_LIMIT=$((long_minutes * 60)) TF_MATCH_SCORE_LIMIT=1000")
fi

run_round() {
  local name="$1" extra="$2"
  # shellcheck disable=SC2086
  env $extra TF_TEST_TMP="$out/tmp" TF_MATCH_KEEP_LOG="$out/$name.log" \
    "$program" --gtest_filter="Workers/BotsMatchE2E.*/$worker" >"$out/$name.txt" 2>&1 || true
}

# The count is kept with plain assignments: under set -e a ((...)) whose
# value comes to 0 (the one running round ending) would end the script.
running=0
for i in "${!names[@]}"; do
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_round "${names[$i]}" "${settings[$i]}" &
  running=$((running + 1))
done
wait || true

longest_line=""
longest=0
for name in "${names[@]}"; do
  text="$out/$name.txt"
  echo "== $name (worker $worker)"
  grep -E "^match with worker=|^  (longest swim|building:)" "$text" || echo "  no figures: the round did not finish"
  if grep -q "^\[  PASSED  \] 1 test" "$text"; then
    echo "  suite expectations: passed"
  else
    echo "  suite expectations: failed"
    grep -E "Failure|Expected|Which is|stayed at" "$text" | head -n 12 | sed 's/^/    /'
  fi
  swim="$(sed -n 's/^  longest swim \([0-9.]*\) s.*/\1/p' "$text" | head -n 1)"
  if [[ "$name" == round-* && -n "$swim" ]] && awk -v a="$swim" -v b="$longest" 'BEGIN { exit !(a > b) }'; then
    longest="$swim"
    longest_line="$name: $(grep -E "^  longest swim" "$text" | sed 's/^  //')"
  fi
done
if ((rounds > 0)); then
  echo "== longest swim over the $rounds full rounds: ${longest_line:-none}"
fi
if [[ -n "$keep" ]]; then
  echo "outputs and server logs kept in $keep"
fi

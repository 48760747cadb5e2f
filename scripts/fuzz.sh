#!/usr/bin/env bash
# Builds the fuzz preset's targets and fuzzes each for a while.
#   scripts/fuzz.sh [SECONDS] [NAME...]
# SECONDS per target (default 60); NAMEs pick targets (config for
# tf_fuzz_config), default all. Each target starts from a working copy of its
# corpus under build/fuzz/corpus/<name>/, which keeps what it finds for the
# next run; tests/fuzz/corpus/ is never written. A crash leaves its input in
# build/fuzz/artifacts/. Exit status 1 when any target reported one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
source scripts/fuzz_toolchain.sh
if ! missing="$(fuzz_toolchain_missing)"; then
  echo "fuzz.sh: ${missing} is missing: run bash scripts/setup.sh --fuzz" >&2
  exit 1
fi
TF_PRESET=fuzz bash scripts/build.sh --target tf_fuzz
# The sanitizer runtime does not find the symbolizer on PATH by itself, and a
# report without it names no functions or lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
  if [ -n "${symbolizer}" ]; then export ASAN_SYMBOLIZER_PATH="${symbolizer}"; fi
fi
names=("$@")
if ((${#names[@]} == 0)); then
  for program in build/fuzz/tests/fuzz/tf_fuzz_*; do
    names+=("$(basename "${program}" | sed 's/^tf_fuzz_//')")
  done
fi
mkdir -p build/fuzz/artifacts
failed=()
for name in "${names[@]}"; do
  program="build/fuzz/tests/fuzz/tf_fuzz_${name}"
  corpus="build/fuzz/corpus/${name}"
  mkdir -p "${corpus}"
  cp -n tests/fuzz/corpus/"${name}"/* "${corpus}/" 2>/dev/null || true
  echo "== ${name}: ${seconds} s"
  if ! "${program}" -max_total_time="${seconds}" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/${name}-" "${corpus}" 2>"build/fuzz/artifacts/${name}.log"; then
    failed+=("${name}")
    tail -n 40 "build/fuzz/artifacts/${name}.log"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)|cov: ' \
    "build/fuzz/artifacts/${name}.log" | tail -n 4 || true
done
if ((${#failed[@]})); then
  echo "Reports from: ${failed[*]} (logs and inputs in build/fuzz/artifacts/)" >&2
  exit 1
fi

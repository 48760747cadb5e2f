# shellcheck shell=bash
# Sourced by scripts/test.sh and scripts/fuzz.sh: what the fuzz preset needs
# of the machine, checked before anything is built.

# Prints what is missing ("clang 19", or its libFuzzer runtime, without which
# the compiler cannot link a target) and fails; prints nothing when both are
# installed.
fuzz_toolchain_missing() {
  if ! command -v clang++-19 >/dev/null; then
    echo "clang 19 (clang++-19)"
    return 1
  fi
  if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
      clang++-19 -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then
    echo "the libFuzzer runtime of clang 19"
    return 1
  fi
}

#!/usr/bin/env bash
# Builds the ThreadSanitizer tree (build/tsan) and runs the suites whose tests
# use threads in it: the bot runtime, the session, the modes, the plugin
# host, the log's outputs, the console relay and the file writers. A race, a
# use after free or a misused lock fails the program that made it
# (ThreadSanitizer's exit status 66) with the report on its output.
# Extra arguments go to every test program (e.g. --gtest_repeat=3).
set -uo pipefail
cd "$(dirname "$0")/.."
TF_PRESET=tsan bash scripts/build.sh -j "${TF_JOBS:-4}" || exit 1
tests=build/tsan/tests
status=0
for program in bots/runtime/tf_bots_runtime_tests session/tf_session_tests modes/tf_modes_tests; do
  echo "== ${program}"
  "${tests}/${program}" "$@" || status=1
done
# The plugin host's threaded tests: the stop watchdog, the budget alarm's
# watcher and its signal. The pattern functions' comparison tests are left
# out: they run on one thread, for a minute and a half under the sanitizer.
echo "== admin/tf_admin_tests (plugin host)"
"${tests}/admin/tf_admin_tests" --gtest_filter='Plugin*:RealClockPlugin*:LuaBudgetAlarm*' "$@" || status=1
# The log's paced outputs and the console relay's reading and writing threads.
echo "== runtime/tf_runtime_tests (logging, console relay)"
"${tests}/runtime/tf_runtime_tests" --gtest_filter='LoggingRuntime*:LogSink*:ConfigureLogging*:RotatingFile*:ConsoleRelay*' "$@" ||
  status=1
# The writers of the files the server keeps (the status, ban and anticheat
# files, the outside services' workers, the map creator's project, the
# crash-dump log, the relay-hosted room's shortcut), which a stalled device holds
# apart from the game and the stop.
echo "== file writers"
"${tests}/base/tf_base_tests" --gtest_filter='LatestFileWriter*' "$@" || status=1
"${tests}/core/tf_core_tests" --gtest_filter='ServerStop*:FaultLog*' "$@" || status=1
"${tests}/discovery/tf_discovery_tests" --gtest_filter='ServiceWorkerPool*:ParityCapture*:SteamP2P.ARecordOnAHeld*' "$@" || status=1
"${tests}/creator/tf_creator_tests" --gtest_filter='UgcModeTest.AHeld*' "$@" || status=1
exit "${status}"

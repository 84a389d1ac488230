#!/usr/bin/env bash
# The test command (scripts/test) run whole on a small tree of its own, with the real cmake,
# ninja, ctest and D-Bus session, and stand-ins for the package install and the fuzz run:
# each stage stops at its first failure and the command with it (no test of that stage or
# of a later one runs, even with binaries an earlier build left), and a run leaves nothing
# in TMPDIR, failed or not; a skipped test is shown with its reason.
#   test_command_test.sh <source dir>
set -uo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/fuzz" "$work/tmp"
ln -s "$source_dir/scripts/test" "$tree/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/bootstrap"
printf '#!/bin/sh\necho fuzz >>"$(dirname "$0")/../ran.log"\n' >"$tree/fuzz/run"
chmod +x "$tree/scripts/bootstrap" "$tree/fuzz/run"
# Each test run appends the name of its build folder to ran.log; it fails while the file
# tests-fail exists.
good_cmake='cmake_minimum_required(VERSION 3.25)
project(probe C)
enable_testing()
add_executable(probe probe.c)
add_test(NAME probe COMMAND probe "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
set_tests_properties(probe PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")'
good_probe='#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
    char path[4096];
    snprintf(path, sizeof path, "%s/ran.log", argv[1]);
    FILE* log = fopen(path, "a");
    fprintf(log, "%s\n", strrchr(argv[2], 47) + 1);
    fclose(log);
    snprintf(path, sizeof path, "%s/tests-skip", argv[1]);
    if (fopen(path, "r")) {
        printf("[ RUN      ] Probe.Skips\nprobe.c:9: Skipped\nneeds a reason to be seen\n[  SKIPPED ] Probe.Skips (0 ms)\n");
        return 0;
    }
    snprintf(path, sizeof path, "%s/tests-fail", argv[1]);
    return fopen(path, "r") ? 1 : 0;
}'

failures=0
# check <what> <expected exit: 0 or nonzero> <expected ran.log, lines joined by spaces>
#       [<expected message on stderr>] [<expected line on stdout>]
check() {
  local what=$1 expect_rc=$2 expect_ran=$3 expect_message=${4:-} expect_out=${5:-}
  rm -f "$tree/ran.log"
  local rc=0
  # Without CI's extra stage (a second run as a normal user), which this tree has no script for.
  (cd "$work" && env -u DISPLAY -u CI DISPLAY=:none TMPDIR="$work/tmp" "$tree/scripts/test") \
    >"$work/out" 2>"$work/err" || rc=$?
  local ran=""
  if [[ -f $tree/ran.log ]]; then ran=$(tr '\n' ' ' <"$tree/ran.log" | sed 's/ $//'); fi
  local bad=""
  if [[ $expect_rc == 0 && $rc != 0 ]]; then bad+=" exited $rc, expected 0;"; fi
  if [[ $expect_rc != 0 && $rc == 0 ]]; then bad+=" exited 0, expected a failure;"; fi
  if [[ $ran != "$expect_ran" ]]; then bad+=" ran [$ran], expected [$expect_ran];"; fi
  if [[ -n $expect_message ]] && ! grep -qF "$expect_message" "$work/err"; then
    bad+=" no message \"$expect_message\";"
  fi
  if [[ -n $expect_out ]] && ! grep -qxF -- "$expect_out" "$work/out"; then
    bad+=" no line \"$expect_out\" on stdout;"
  fi
  if [[ -n $(ls -A "$work/tmp") ]]; then
    bad+=" left in TMPDIR: $(ls -A "$work/tmp" | tr '\n' ' ');"
    rm -rf "${work:?}/tmp/"*
  fi
  if [[ -n $bad ]]; then
    echo "FAIL: $what:$bad" >&2
    sed 's/^/  stderr: /' "$work/err" | tail -n 20 >&2
    failures=$((failures + 1))
  else
    echo "ok: $what"
  fi
}

printf '%s\n' "$good_cmake" >"$tree/CMakeLists.txt"
printf '%s\n' "$good_probe" >"$tree/probe.c"
check "a good tree runs every stage" 0 "release asan fuzz"

# A compile error after a good build: the binaries the last build left must not run.
printf 'this does not compile\n' >>"$tree/probe.c"
check "a failed build" 1 "" "the build in build/release failed; none of its tests ran"

printf '%s\n' "$good_probe" >"$tree/probe.c"
touch "$tree/tests-skip"
check "a skipped test shows its reason" 0 "release asan fuzz" "" "  probe: needs a reason to be seen"
rm "$tree/tests-skip"

touch "$tree/tests-fail"
check "a failed test" 1 "release" "tests in build/release failed"
rm "$tree/tests-fail"

printf 'project(\n' >"$tree/CMakeLists.txt"
check "a failed configure" 1 "" "configuring build/release failed; none of its tests ran"

exit $((failures > 0))

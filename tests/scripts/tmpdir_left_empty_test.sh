#!/usr/bin/env bash
# Runs tests of a test binary with a TMPDIR of their own and fails when they fail or leave
# anything in it: a test process (or a child it started) that ends without its clean-up
# would otherwise leave files in the machine's TMPDIR after every run.
#   tmpdir_left_empty_test.sh <test binary> <gtest filter>
set -uo pipefail
binary=$1
filter=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
rc=0
TMPDIR=$tmp "$binary" --gtest_filter="$filter" || rc=$?
if ((rc != 0)); then
  echo "FAIL: $filter exited $rc" >&2
  exit 1
fi
left=$(find "$tmp" -mindepth 1 -maxdepth 2)
if [[ -n $left ]]; then
  echo "FAIL: $filter left in TMPDIR:" >&2
  echo "$left" >&2
  exit 1
fi
echo "ok: $filter left nothing in TMPDIR"

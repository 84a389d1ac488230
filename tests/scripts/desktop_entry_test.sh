#!/usr/bin/env bash
# The installation folder's desktop entry, as `cmake --install` lays it out, passes the
# desktop's own checker without an error or a hint.
#   desktop_entry_test.sh <build dir>
set -uo pipefail
build=$1

if ! command -v desktop-file-validate >/dev/null; then
  echo "FAIL: desktop-file-validate is not installed (scripts/bootstrap installs desktop-file-utils)" >&2
  exit 1
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! cmake --install "$build" --prefix "$prefix" >/dev/null; then
  echo "FAIL: cmake --install $build failed" >&2
  exit 1
fi
entry=$prefix/Tavlin/tavlin.desktop
if [[ ! -f $entry ]]; then
  echo "FAIL: the installed folder holds no tavlin.desktop" >&2
  exit 1
fi
rc=0
report=$(desktop-file-validate "$entry" 2>&1) || rc=$?
if ((rc != 0)) || [[ -n $report ]]; then
  echo "FAIL: desktop-file-validate (exit $rc):" >&2
  echo "$report" >&2
  exit 1
fi
echo "ok: $entry validates clean"

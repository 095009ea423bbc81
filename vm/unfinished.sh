# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that fill a directory for the guests (vm/fetch,
# vm/plug/root): their exit trap. Every way out of an unfinished fill ends
# in unfinished: the half-made directory $tmp goes (when set), and a
# failure is a skip, status 77 with a line saying what to do, when a part
# is missing outside CI (where nothing may be skipped), else status 1 with
# the line $failed. A script names the missing part with missing TEXT; one
# that sets skipany counts every failure as a missing part, described by
# $skipped.
tmp=
part=
skipany=
failed=
skipped=

unfinished() {
  local status=$?
  [ -z "$tmp" ] || rm -rf "$tmp"
  [ "$status" -ne 0 ] || exit 0
  if [ "${CI:-}" != true ] && { [ -n "$part" ] || [ -n "$skipany" ]; }; then
    echo "SKIPPED: ${part:-$skipped}; then run ctest -L vm again"
    exit 77
  fi
  echo "$failed${part:+: $part}" >&2
  exit 1
}
trap unfinished EXIT

missing() {
  part=$1
  exit 1
}

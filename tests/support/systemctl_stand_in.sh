#!/bin/sh
# Stands in for systemctl in tests. Every call appends its arguments as one line to "calls" beside
# this script. A file "fail-VERB" makes that verb fail: its text goes to standard error and the
# status is 1. "is-active" answers the first line of "states" (dropping it while more follow), or
# "inactive" without the file, with status 0 only for "active".
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
verb=$1
if [ -f "$dir/fail-$verb" ]; then
  cat "$dir/fail-$verb" >&2
  exit 1
fi
if [ "$verb" = is-active ]; then
  state=inactive
  if [ -f "$dir/states" ]; then
    state=$(head -n 1 "$dir/states")
    if [ "$(wc -l < "$dir/states")" -gt 1 ]; then sed -i 1d "$dir/states"; fi
  fi
  echo "$state"
  [ "$state" = active ] || exit 3
fi
exit 0

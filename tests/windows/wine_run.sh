#!/usr/bin/env bash
# Runs a Windows program under Wine:  wine_run.sh <Wine loader> <program> [arguments]
# Under load, Wine now and then fails to start a program at all and returns 126 or 127 before
# any of the program ran (no program of ours returns either). That is the machine, not the
# build: such a run is tried again, at most twice, and said on standard error.
loader="$1"
shift
for attempt in 1 2 3; do
  "$loader" "$@"
  rc=$?
  if [ $rc -ne 126 ] && [ $rc -ne 127 ]; then
    exit $rc
  fi
  echo "wine_run: Wine could not start $1 (status $rc, attempt $attempt of 3)" >&2
  sleep 2
done
exit $rc

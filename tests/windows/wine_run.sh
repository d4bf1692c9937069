#!/usr/bin/env bash
# Runs a Windows program under Wine:  wine_run.sh <Wine loader> <program> [arguments]
# (or any command that ends in that, such as prlimit with the loader and program: the limit then
# holds for the program, not for the files this script keeps its output in).
# Under load, Wine now and then fails in itself, not in the program:
# - it fails to start a program at all and returns 126 or 127 before any of the program ran (no
#   program of ours returns either);
# - a thread of the program, or of a program it started, loses its connection to the Wine server
#   ("wine client error:...: write: Bad file descriptor") and is ended mid-way, so the run fails
#   for no fault of the build.
# That is the machine, not the build: such a failed run is tried again, at most twice. Its output
# goes to standard error, every line marked "wine_run: | ", with a line saying why it is tried
# again. A run that passed is never run again, whatever Wine printed.
out="$(mktemp)"
errors="$(mktemp)"
status="$(mktemp)"
trap 'rm -f "$out" "$errors" "$status"' EXIT
for attempt in 1 2 3; do
  # Kept aside: a failed attempt's output must not pass for the program's, and Wine's own
  # complaint is looked for in it afterwards. Through pipes, which a file size limit on the
  # program does not cut, and pipelines, so that both files are whole when they end.
  { { "$@" 2>&1 >&3 3>&-; echo $? >"$status"; } | cat >"$errors"; } 3>&1 | cat >"$out"
  rc="$(cat "$status")"
  reason=""
  if [ $rc -eq 126 ] || [ $rc -eq 127 ]; then
    reason="Wine could not start the program (status $rc)"
  elif [ $rc -ne 0 ] && grep -q "^wine client error:" "$errors"; then
    reason="Wine lost a thread of the program or of a program it started (status $rc)"
  fi
  [ -n "$reason" ] && [ $attempt -lt 3 ] || break
  cat "$out" "$errors" | sed 's/^/wine_run: | /' >&2
  echo "wine_run: $reason, attempt $attempt of 3; trying again" >&2
  sleep 2
done
cat "$out"
cat "$errors" >&2
[ -z "$reason" ] || echo "wine_run: $reason, attempt 3 of 3" >&2
exit $rc

#!/usr/bin/env bash
# Runs the README's GNU parallel recipes as written, on this machine, over the sample passes, and
# checks that each merge is byte for byte one run over every pass.
# Usage: parallel_test.sh <tarvolux> <source dir> <markdown file>
set -uo pipefail
tool="$1" source="$2"
. "$source/tests/farm/recipes.sh"
doc="$(farm_doc "$3")"

if ! command -v parallel >/dev/null; then
  echo "FAIL: GNU parallel is needed: scripts/setup.sh installs the package parallel" >&2
  exit 1
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# parallel keeps its state under the home folder; the test's stays in its own.
export HOME="$scratch/home" PATH="$(dirname "$tool"):$PATH"
mkdir -p "$HOME"
failed=0

# One folder of passes per machine: renders/a, renders/b and renders/c.
run_folders() {
  local dir="$scratch/folders" body
  body="$(recipe "$doc" parallel-folders)" || return 1
  mkdir -p "$dir" && cd "$dir" || return 1
  # Shares of 1, 2 and 3 passes: a merge that counted each once would show.
  sample_passes "$source" renders/a 1
  sample_passes "$source" renders/b 2-3
  sample_passes "$source" renders/c 4-6
  bash -e -c "$body" || { echo "FAIL: the recipe parallel-folders failed" >&2; return 1; }
  same_as_one_run avg.png parallel-folders "$source"
}

# All passes in one folder, shared out a number at a time.
run_shares() {
  local dir="$scratch/shares" body
  body="$(recipe "$doc" parallel-shares)" || return 1
  mkdir -p "$dir" && cd "$dir" || return 1
  sample_passes "$source" renders
  bash -e -c "$body" || { echo "FAIL: the recipe parallel-shares failed" >&2; return 1; }
  same_as_one_run avg.png parallel-shares "$source"
}

run_folders || failed=1
run_shares || failed=1
exit "$failed"

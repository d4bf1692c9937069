# What the farm tests share: the recipes as the README writes them, and the passes they average.
# Sourced by parallel_test.sh and slurm_test.sh.

# The README's own text is run, so that a recipe cannot drift from what the tests check. The
# markdown file is the one named by TARVOLUX_FARM_DOC in the environment, else the caller's; as an
# absolute path, since the recipes run in folders of their own.
farm_doc() {
  readlink -m -- "${TARVOLUX_FARM_DOC:-$1}"
}

# The fence line of the block whose info string names the recipe: ```sh recipe=NAME [key=value ...]
recipe_fence() {
  grep -E "^\`\`\`sh( [^ ]+)* recipe=$2( .*)?\$" "$1" | head -n 1
}

# Prints the body of the recipe's block; fails, saying so, when the file has no such block.
recipe() {
  local doc="$1" name="$2"
  if [ ! -f "$doc" ]; then
    echo "FAIL: no markdown file $doc to take the recipes from" >&2
    return 1
  fi
  if [ -z "$(recipe_fence "$doc" "$name")" ]; then
    echo "FAIL: $doc has no block \`\`\`sh recipe=$name: the farm section lost a recipe the tests run" >&2
    return 1
  fi
  awk -v fence="$(recipe_fence "$doc" "$name")" '
    !inside && $0 == fence { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }' "$doc"
}

# The value of key=value in the recipe's info string ("" when it has none).
recipe_attribute() {
  recipe_fence "$1" "$2" | tr ' ' '\n' | sed -n "s/^$3=//p"
}

# Copies sample render passes (Radiance files of one scene, pass_01.hdr to pass_06.hdr) into a
# folder: all six, or those of a range of numbers ("2-3").
sample_passes() {
  local source="$1" into="$2" range="${3:-1-6}"
  mkdir -p "$into"
  cp "$source"/samples/renders/pass_0[$range].hdr "$into"/
}

# Fails, saying so, unless the merged PNG is byte for byte the one a single run over every sample
# pass writes.
same_as_one_run() {
  local merged="$1" recipe="$2" source="$3"
  if ! tarvolux -filespec="$source/samples/renders/pass_0[1-6].hdr" -outfile=one-run.png -gamma=2.2 -quiet=1; then
    echo "FAIL: $recipe: the run over every pass failed" >&2
    return 1
  fi
  if [ ! -f "$merged" ]; then
    echo "FAIL: $recipe wrote no $merged" >&2
    return 1
  fi
  if ! cmp "$merged" one-run.png; then
    echo "FAIL: $recipe: $merged differs from one run over every pass" >&2
    return 1
  fi
  echo "ok: $recipe: $merged is byte for byte one run over every pass"
}

#!/usr/bin/env bash
# Fails when a tracked C++ source is not laid out as .clang-format says, and names the places.
# With --fix, formats those files in place instead.
#
#   bash scripts/check-format.sh [--fix]
#
# The layout is pinned to clang-format 14, Debian 12's: installed through apt when no clang-format
# is found. Another version may lay out the same code differently, so with only another one the
# check says so and is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
[ "${1:-}" = --fix ] && fix=1

say() { echo "check-format: $*"; }

find_formatter() {
  local candidate
  for candidate in clang-format-14 clang-format; do
    command -v "$candidate" >/dev/null 2>&1 || continue
    case "$("$candidate" --version)" in
      *"clang-format version 14."*) echo "$candidate"; return 0 ;;
    esac
  done
  return 1
}

if ! formatter="$(find_formatter)" && ! command -v clang-format >/dev/null 2>&1 &&
   command -v apt-get >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  say "installing clang-format"
  $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq clang-format >/dev/null
  formatter="$(find_formatter)" || true
fi
if [ -z "${formatter:-}" ]; then
  found="$(clang-format --version 2>/dev/null || echo none)"
  say "clang-format 14 is needed (found: $found): layout not checked"
  exit 0
fi

dirs=(image formats dispatch plugin tool tests bench fuzz samples)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- "${dirs[@]}" | grep -E '\.(cpp|h)$')
else
  mapfile -t files < <(find "${dirs[@]}" -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
fi
[ ${#files[@]} -gt 0 ] || { say "no C++ sources found"; exit 1; }
if [ $fix -eq 1 ]; then
  "$formatter" -i "${files[@]}"
  exit 0
fi
if ! "$formatter" --dry-run -Werror "${files[@]}"; then
  say "the places above are not laid out as .clang-format says: bash scripts/check-format.sh --fix"
  exit 1
fi
say "${#files[@]} files laid out as .clang-format says"

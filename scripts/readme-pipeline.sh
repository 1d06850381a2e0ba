#!/usr/bin/env bash
# Prints the commands of one worked pipeline of the README, in order, so the
# demo and the tests run exactly what a reader copies:
#
#   readme-pipeline.sh NAME [README]      (README: the repository's README.md)
#
# The pipeline is the fenced block between "<!-- pipeline:NAME -->" and
# "<!-- /pipeline:NAME -->". Each output line is "TITLE<TAB>COMMAND": a
# command with its backslash continuations joined, and as TITLE the first line
# of the comment above it (the step it belongs to). Blank lines and comments
# are not commands. No command found is an error: the README has drifted.
set -euo pipefail
NAME=${1:?usage: readme-pipeline.sh NAME [README]}
README=${2:-$(cd "$(dirname "$0")/.." && pwd)/README.md}
[ -r "$README" ] || { echo "readme-pipeline.sh: cannot read $README" >&2; exit 1; }
out=$(awk -v name="$NAME" '
  $0 == "<!-- pipeline:" name " -->" { inside = 1; next }
  $0 == "<!-- /pipeline:" name " -->" { inside = 0; next }
  !inside { next }
  /^```/ { fenced = !fenced; next }
  !fenced { next }
  {
    line = $0
    if (cmd == "" && line ~ /^[ \t]*#/) {
      if (!commented) { sub(/^[ \t]*#[ \t]*/, "", line); title = line }
      commented = 1
      next
    }
    commented = 0
    if (cmd == "" && line ~ /^[ \t]*$/) next
    if (line ~ /\\$/) { sub(/\\$/, "", line); cmd = cmd line; next }
    cmd = cmd line
    gsub(/\t/, " ", cmd)
    print title "\t" cmd
    cmd = ""
  }' "$README")
if [ -z "$out" ]; then
  echo "readme-pipeline.sh: no command of pipeline \"$NAME\" in $README" >&2
  exit 1
fi
printf '%s\n' "$out"

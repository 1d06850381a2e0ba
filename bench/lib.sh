# Helpers shared by the side-by-side benchmark scripts (sourced, not run).
# They need $WORK, a scratch folder of the calling script.

# Prefix of each stage of a pipeline: the stages' peaks are summed, since
# GNU time alone reports the largest process, not the pipeline's memory.
TM="/usr/bin/time -a -o $WORK/rss.parts -f %M"

# measure CMD: runs CMD (bash -c, stdout dropped) under /usr/bin/time and
# prints "wall_s cpu_s peak_rss_kb" (the peak RSS of the largest process, or
# the sum over the stages run under $TM).
measure() {
  local f=$WORK/time.$BASHPID
  : > "$WORK/rss.parts"
  /usr/bin/time -f "%e %U %S %M" -o "$f" bash -c "$1" >/dev/null 2>"$WORK/stderr.$BASHPID" || {
    echo "command failed: $1" >&2; cat "$WORK/stderr.$BASHPID" >&2; return 1; }
  local parts
  parts=$(awk '{s += $1} END {print s + 0}' "$WORK/rss.parts")
  awk -v p="$parts" '{printf "%s %.2f %s\n", $1, $2 + $3, (p > 0 ? p : $4)}' "$f"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# round_robin N CMD...: runs the commands alternately (A B A B ...) N times
# each and prints one line per command, in order: "median_wall median_cpu
# max_rss_kb". Fails when a command fails.
round_robin() {
  local n=$1 i j w c m
  shift
  local -a walls=() cpus=() rss=()
  local -a cmds=("$@")
  for ((i = 0; i < n; i++)); do
    for ((j = 0; j < ${#cmds[@]}; j++)); do
      read -r w c m < <(measure "${cmds[j]}") || return 1
      walls[j]+="$w "; cpus[j]+="$c "
      [ "$m" -gt "${rss[j]:-0}" ] && rss[j]=$m
    done
  done
  for ((j = 0; j < ${#cmds[@]}; j++)); do
    echo "$(printf '%s\n' ${walls[j]} | median) $(printf '%s\n' ${cpus[j]} | median) ${rss[j]}"
  done
}

# Debian's mosdepth loads "libhts.so", which only the development package
# provides; the runtime library under that name is enough: a link to it in
# $WORK/lib goes on the library path when the system has no such name.
mosdepth_libhts() {
  if ! ldconfig -p | grep -q 'libhts\.so '; then
    mkdir -p "$WORK/lib"
    ln -s "$(ldconfig -p | awk '/libhts\.so\./ {print $NF; exit}')" "$WORK/lib/libhts.so"
    export LD_LIBRARY_PATH=$WORK/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  fi
}

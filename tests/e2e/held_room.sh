#!/usr/bin/env bash
# The descriptors a run holds, and the names it hands out:
#   1. a limit on open files too low for an output's folder refuses the
#      output at set-up (status 1, "Too many open files"), and nothing is
#      written elsewhere: a file of that name in the working folder keeps
#      what it held; outputs 40 folders deep under `ulimit -n 64` are
#      refused in one line naming the first and ulimit -n, nothing made; a
#      script's argument whose folder cannot be held (every descriptor from
#      10 up taken, where held ones start) is refused so too (status 255),
#      never written through its bare name, which the script then leads to
#      another folder: the user's files stay as they were, as root and as
#      the plain user;
#   2. room for the runs users make, under `ulimit -n 1024` (soft and hard):
#      30 outputs each 40 folders deep, 400 script arguments in as many
#      folders and a script reading 1,100 files in as many folders end 0
#      with every file written; 1,100 arguments (one folder each held open
#      by its kept earlier file's record) fail at the claim that finds
#      no room, one line naming it, nothing left written, no temporary or
#      kept earlier file left;
#      with a hard limit of 4096 the driver raises its soft one and 520 and
#      700 arguments end 0; a claim that fails holds nothing: 400 arguments
#      whose last folder is missing, made by the script when their claim
#      fails, end 0 with every file written; 300 such claims caught leave
#      the script's descriptors as they were; one that fails in a folder an
#      earlier argument holds leaves that argument's folder held;
#   3. at the first rename of the commit, 10 outputs 40 folders deep in
#      trees of their own hold one descriptor for each output folder and
#      one for the start folder beside what the run opens anyway: at most
#      29 descriptors;
#   4. what a script and the programs it starts are given are ordinary
#      names, without /proc: an argument's file object's name (the name the
#      script opened, as in plain Python) handed to sort -o, a
#      Context.tempfile name (absolute) handed to cat, also from a driver
#      that is not dumpable run by a plain user (its /proc/PID/fd cannot be
#      read by its children), in a PID namespace that shares the host's
#      /proc, and for the SV aligner of Pelwick (--sv_map_cmd, with bwa);
#   5. without /proc (an empty tmpfs over it, in a user namespace) a run is
#      refused at start with one line naming /proc, and nothing is made.
# The plain user is uid 1000 when the test runs as root, else whoever runs
# it; rows that need what this machine cannot give (user namespaces, a
# higher hard limit, bwa) are skipped with a note.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?} DATA=${QV_TESTDATA:?}
e2e_init heldroom "$D"
DATA=$(cd "$DATA" && pwd)
REF=$DATA/ref.fa IN=$DATA/reads.bam SV=$DATA/sv-quick
for f in "$REF" "$IN"; do [ -e "$f" ] || { echo "missing test data $f" >&2; exit 1; }; done
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
G=(-r "$REF" -i "$IN" --interval chr3)
K=(timeout -s KILL 300)
# own_lines NAME: the lines of NAME.err that are not the run's report;
# said NAME: the last of them, on one line.
own_lines() {
  grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|reads|progress|input file|contig|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err"
}
said() { own_lines "$1" | tail -n 4 | tr '\n' ' '; }
# no_temps DIR: the run's temporaries and kept earlier files left in DIR.
no_temps() { find "$1" \( -name '.qvtmp-*' -o -name '.qvkeep-*' \) 2>/dev/null | head -3; }

# The script of the rows: Algo(ctx, MODE, ARGS...). Modes:
#   write  run(): writes each argument
#   read   run(): reads reads/*/a.txt (folders whose last name is also an
#          argument's), then writes each argument
#   makedirs  run(): writes each argument, making its folder first when
#          opening it raises FileNotFoundError
#   missing  run(): writes each argument whose folder is there, passing
#          over the others (FileNotFoundError caught, no folder made); says
#          how many descriptors it has open before and after
#          ("descriptors B A")
#   full   run(): takes every free descriptor but those below 10, writes
#          ARGS[0], gives them back; once written, renames d to d.old and
#          keep to d
#   names  run(): writes ARGS[0] through a file object and sorts it in
#          place with sort -o f.name f.name; writes a Context.tempfile and
#          copies it into ARGS[1] with cat; says both names on stderr
#          ("name ..."); with NODUMP=1, first asserts through ctypes that the
#          driver is not dumpable
cat >room.py <<'EOF'
import ctypes
import errno
import os
import subprocess
import sys


class Algo:
    def __init__(self, ctx, mode, *args):
        self.ctx, self.mode, self.args = ctx, mode, args
        if os.environ.get("NODUMP") == "1":
            assert ctypes.CDLL(None).prctl(3, 0, 0, 0, 0) == 0, "the driver is dumpable"  # PR_GET_DUMPABLE

    def open(self):
        pass

    def run(self):
        if self.mode == "read":
            total = 0
            for d in sorted(os.listdir("reads")):
                with open(os.path.join("reads", d, "a.txt")) as f:
                    total += len(f.read())
            print("read", total, file=sys.stderr)
        if self.mode == "missing":
            before = len(os.listdir("/proc/self/fd"))
            for a in self.args:
                try:
                    with open(a, "w") as f:
                        f.write(a + "\n")
                except FileNotFoundError:
                    pass
            print("descriptors", before, len(os.listdir("/proc/self/fd")), file=sys.stderr)
            return
        if self.mode == "full":
            taken = []
            try:
                while True:
                    taken.append(os.open("/dev/null", os.O_RDONLY))
            except OSError as e:
                if e.errno != errno.EMFILE:
                    raise
            for fd in taken:
                if fd < 10:
                    os.close(fd)
            try:
                with open(self.args[0], "w") as f:
                    f.write("new\n")
            finally:
                for fd in taken:
                    if fd >= 10:
                        os.close(fd)
            os.rename("d", "d.old")
            os.rename("keep", "d")
            return
        if self.mode == "names":
            with open(self.args[0], "w") as f:
                f.write("c\nb\na\n")
                f.flush()
                print("name", f.name, file=sys.stderr)
                subprocess.run(["sort", "-o", f.name, f.name], check=True)
            t = self.ctx.tempfile("part.txt", 4)
            print("name", t, file=sys.stderr)
            with open(t, "w") as g:
                g.write("from the tempfile\n")
            copied = subprocess.run(["cat", t], check=True, capture_output=True, text=True).stdout
            with open(self.args[1], "w") as h:
                h.write(copied)
            return
        for a in self.args:
            try:
                f = open(a, "w")
            except FileNotFoundError:
                if self.mode != "makedirs":
                    raise
                os.makedirs(os.path.dirname(a))
                f = open(a, "w")
            with f:
                f.write(a + "\n")

    def close(self):
        pass
EOF
chmod 644 room.py

# The plain user: uid 1000 when the test runs as root, the driver and the
# inputs copied where it may read them; else whoever runs the test.
if [ "$(id -u)" = 0 ]; then
  chmod 755 "$WORK"
  mkdir -m 755 pu && cp "$D" pu/driver && cp "$REF" "$REF.fai" "$IN" "$IN.bai" room.py pu/ && chmod -R a+rX pu ||
    { echo "cannot copy the driver for the plain user" >&2; exit 1; }
  PD=$WORK/pu/driver RUNNER=(setpriv --reuid=1000 --regid=1000 --clear-groups)
  PG=(-r "$WORK/pu/ref.fa" -i "$WORK/pu/reads.bam" --interval chr3)
else
  PD=$D RUNNER=() PG=("${G[@]}")
fi
# plain_folder NAME: a new folder NAME the plain user owns.
plain_folder() {
  rm -rf "$1" && mkdir -m 755 "$1" || return 1
  [ -z "${RUNNER[*]}" ] || chown 1000:1000 "$1"
}

# 1. No descriptor left for the output's folder: refused, nothing written in
# the working folder in its place.
rm -rf t1 && mkdir -p t1/sub && printf 'PRECIOUS\n' >t1/a.txt
(cd t1 && ulimit -n 12 && exec "${K[@]}" "$D" "${G[@]}" --algo AlignmentStat sub/a.txt) >t1.out 2>t1.err </dev/null
rc=$?
[ $rc = 1 ] || fail "ulimit -n 12: status $rc, expected 1: $(said t1)"
grep -q 'sub/a.txt.*Too many open files' t1.err || fail "ulimit -n 12: not refused for its descriptors: $(said t1)"
[ "$(cat t1/a.txt)" = PRECIOUS ] && [ -z "$(ls -A t1/sub)" ] && [ "$(ls -A t1 | tr '\n' ' ')" = "a.txt sub " ] ||
  fail "ulimit -n 12: a.txt holds $(head -c 40 t1/a.txt), t1 holds $(ls -A t1 | tr '\n' ' '), sub holds $(ls -A t1/sub)"
# Outputs deep in folders: the refusal is the one line that says what to
# raise, as a script's claim says it.
rm -rf t1d && words=()
for i in 1 2 3; do
  p=t$i
  for j in $(seq 39); do p=$p/d$j; done
  mkdir -p "t1d/$p" && words+=(--algo AlignmentStat "$p/a$i.txt")
done
(cd t1d && ulimit -n 64 && exec "${K[@]}" "$D" -t 2 "${G[@]}" "${words[@]}") >t1d.out 2>t1d.err </dev/null
rc=$?
line=$(own_lines t1d)
[ $rc = 1 ] && [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] &&
  [[ $line == "cannot write output t1/d1/"*"/d39/a1.txt: Too many open files ("*"ulimit -n, now 64)" ]] ||
  fail "ulimit -n 64, deep outputs: status $rc, not one line naming a1.txt and ulimit -n: $line"
[ -z "$(find t1d -type f)" ] || fail "ulimit -n 64, deep outputs: made $(find t1d -type f | head -3)"

# A script's argument whose folder cannot be held: every descriptor from 10
# up is the script's (held ones start there), those below are free for the
# walk. Had the claim gone on with the bare name d/o.txt, the script's
# renames would lead that name to what was keep by the commit. full_row
# LABEL DRIVER [RUNNER...]: the fixture is the runner's.
full_row() {
  local label=$1 drv=$2 rc line
  shift 2
  rm -rf t7 && mkdir -p t7/d t7/keep && printf 'earlier\n' >t7/d/o.txt && printf 'mine\n' >t7/keep/o.txt ||
    { fail "$label: set-up"; return; }
  [ $# = 0 ] || chown -R 1000:1000 t7
  (cd t7 && ulimit -n 1024 && exec "${K[@]}" "$@" "$drv" --algo Python "$WORK/room.py" Algo full d/o.txt) \
    >t7.out 2>t7.err </dev/null
  rc=$?
  [ $rc = 255 ] || fail "$label: status $rc, expected 255: $(said t7)"
  line=$(grep 'Too many open files' t7.err)
  [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] && [[ $line == *"cannot write output d/o.txt: Too many open files"* ]] ||
    fail "$label: not one line naming d/o.txt: $line"
  [ "$(ls -A t7 | tr '\n' ' ')" = "d keep " ] && [ "$(ls -A t7/d)" = o.txt ] && [ "$(cat t7/d/o.txt)" = earlier ] &&
    [ "$(ls -A t7/keep)" = o.txt ] && [ "$(cat t7/keep/o.txt)" = mine ] ||
    fail "$label: t7 holds $(ls -A t7 | tr '\n' ' '), d $(ls -A t7/d | tr '\n' ' ')($(head -c 20 t7/d/o.txt)), keep $(ls -A t7/keep 2>&1 | tr '\n' ' ')($(head -c 20 t7/keep/o.txt 2>&1))"
}
full_row "argument not held" "$D"
[ -z "${RUNNER[*]}" ] || full_row "argument not held, plain user" "$PD" "${RUNNER[@]}"

# 2. Room for many outputs. Each row: its limits, what it runs (stat N: N
# AlignmentStat outputs 40 folders deep, each in a tree of its own; args N:
# a script writing N arguments in as many folders; read N: a script
# reading N files in as many folders, then writing one argument; makedirs
# and missing N: N arguments d<i>/b/a.txt, each d<i> there and no b, in
# that mode; shared: an argument in d1, one in the missing d1/b, one in
# d2), the status and how many files it writes.
HARD=$(ulimit -Hn)
for row in "ulimit -n 1024|stat|30|0|30" "ulimit -n 1024|args|400|0|400" "ulimit -n 1024|read|1100|0|1" \
  "ulimit -n 1024|args|1100|255|0" "ulimit -Sn 1024; ulimit -Hn 4096|args|520|0|520" \
  "ulimit -Sn 1024; ulimit -Hn 4096|args|700|0|700" "ulimit -n 1024|makedirs|400|0|400" "ulimit -n 1024|missing|300|0|0" \
  "ulimit -n 1024|shared|3|0|2"; do
  IFS='|' read -r limits kind n want written <<<"$row"
  label="$kind $n ($limits)"
  if [[ $limits == *4096* ]] && [ "$HARD" != unlimited ] && [ "$HARD" -lt 4096 ]; then
    echo "note: $label skipped: the hard limit here is $HARD" >&2
    continue
  fi
  rm -rf t2 && mkdir t2
  words=()
  case $kind in
    stat)
      for i in $(seq "$n"); do
        p=t$i
        for j in $(seq 39); do p=$p/d$j; done
        mkdir -p "t2/$p" && words+=(--algo AlignmentStat "$p/a$i.txt")
      done
      words=(-t 2 "${G[@]}" "${words[@]}") ;;
    args)
      mkdir $(seq -f 't2/d%g' "$n")
      words=(--algo Python "$WORK/room.py" Algo write)
      for i in $(seq "$n"); do words+=("d$i/a.txt"); done ;;
    makedirs | missing)
      mkdir $(seq -f 't2/d%g' "$n")
      words=(--algo Python "$WORK/room.py" Algo "$kind")
      for i in $(seq "$n"); do words+=("d$i/b/a.txt"); done ;;
    shared)
      mkdir t2/d1 t2/d2
      words=(--algo Python "$WORK/room.py" Algo missing d1/a1.txt d1/b/a2.txt d2/a3.txt) ;;
    read)
      mkdir t2/reads t2/out
      mkdir $(seq -f 't2/reads/r%g' "$n")
      for i in $(seq "$n"); do printf 'x\n' >"t2/reads/r$i/a.txt"; done
      words=(--algo Python "$WORK/room.py" Algo read out/a.txt) ;;
  esac
  (cd t2 && eval "$limits" && exec "${K[@]}" "$D" "${words[@]}") >t2.out 2>t2.err </dev/null
  rc=$?
  [ $rc = "$want" ] || fail "$label: status $rc, expected $want: $(said t2)"
  got=$(find t2 \( -name 'a*.txt' -path '*/d*' -o -path 't2/out/a.txt' \) -newer room.py | wc -l)
  [ "$got" = "$written" ] || fail "$label: $got files written, expected $written"
  [ -z "$(no_temps t2)" ] || fail "$label: left $(no_temps t2)"
  if [ "$kind" = missing ]; then
    read -r _ before after < <(grep '^descriptors ' t2.err)
    [ -n "${before:-}" ] && [ "$before" = "$after" ] || fail "$label: descriptors ${before:-?} before the claims, ${after:-?} after"
  fi
  if [ "$want" != 0 ]; then
    line=$(grep 'Too many open files' t2.err)
    [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] && [[ $line == *"cannot write output d"*"/a.txt: Too many open files"* &&
      $line == *"ulimit -n"* ]] || fail "$label: not one line naming the argument and ulimit -n: $line"
  fi
done

# 3. Descriptors held at the commit's first rename.
stop_lib
rm -rf t3 && mkdir t3
words=()
for i in $(seq 10); do
  p=t$i
  for j in $(seq 39); do p=$p/d$j; done
  mkdir -p "t3/$p" && words+=(--algo AlignmentStat "$p/a$i.txt")
done
rm -f gate3
(cd t3 && exec "${STOP_ENV[@]}" QV_STOP=rename QV_STOP_GATE="$WORK/gate3" "${K[@]}" "$D" -t 2 "${G[@]}" "${words[@]}") \
  >t3.out 2>t3.err </dev/null &
pid=$!
# The driver is timeout's child.
sleep 0.2
drv=$(pgrep -P $pid | head -1)
if [ -n "$drv" ] && wait_stopped "$drv"; then
  open=$(ls "/proc/$drv/fd" | wc -l)
  [ "$open" -le 29 ] || fail "at the first rename: $open descriptors open, at most 29 expected: $(ls -l "/proc/$drv/fd" | tail -n +2 | awk '{print $NF}' | sort | uniq -c | sort -rn | head -5)"
  touch gate3
  kill -CONT "$drv"
else
  fail "at the first rename: the run was not caught there: $(said t3)"
fi
wait $pid
[ $? = 0 ] || fail "at the first rename: the run failed: $(said t3)"

# 4. Ordinary names for scripts and programs. names_row LABEL ENV...: runs
# the names script as the plain user in a folder of its own, with ENV in
# its environment (and a preloaded library, when ENV names one).
cat >nodump.c <<'EOF'
#include <sys/prctl.h>
/* Makes the driver not dumpable before it starts: its /proc/PID is then
   root's, and its children cannot read its descriptors there. */
__attribute__((constructor)) static void nodump(void) { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
EOF
cc -O1 -shared -fPIC -o nodump.so nodump.c || { echo "cannot build the preloaded library" >&2; exit 1; }
chmod 755 nodump.so
names_row() {
  local label=$1
  shift
  plain_folder t4 || { fail "$label: set-up"; return; }
  (cd t4 && exec "${K[@]}" "$@" "$PD" --algo Python "$WORK/room.py" Algo names sorted.txt copied.txt) \
    >t4.out 2>t4.err </dev/null
  local rc=$?
  [ $rc = 0 ] || { fail "$label: status $rc: $(said t4)"; return; }
  [ "$(cat t4/sorted.txt)" = "$(printf 'a\nb\nc')" ] || fail "$label: sort -o f.name f.name: $(head -c 40 t4/sorted.txt)"
  [ "$(cat t4/copied.txt)" = "from the tempfile" ] || fail "$label: cat of the tempfile: $(head -c 40 t4/copied.txt)"
  # The file object's name is the argument as the script opened it; the
  # tempfile's is absolute.
  [ "$(grep '^name' t4.err | head -n 1)" = "name sorted.txt" ] && [ "$(grep -c '^name' t4.err)" = 2 ] &&
    grep '^name' t4.err | tail -n 1 | grep -q '^name /' ||
    fail "$label: the names given: $(grep '^name' t4.err | tr '\n' ' ')"
  grep -q '^name .*/proc/' t4.err && fail "$label: a /proc name given: $(grep '^name' t4.err | tr '\n' ' ')"
  [ "$(ls -A t4 | tr '\n' ' ')" = "copied.txt sorted.txt " ] || fail "$label: t4 holds $(ls -A t4 | tr '\n' ' ')"
}
names_row "names" "${RUNNER[@]}" env
# The library goes after the sanitizer's runtime, which asks to come first.
PRELOAD=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$WORK/nodump.so")
names_row "names, not dumpable" "${RUNNER[@]}" "${PRELOAD[@]}" NODUMP=1
if unshare -Urpf true 2>/dev/null || { [ "$(id -u)" = 0 ] && unshare -pf true 2>/dev/null; }; then
  # A PID namespace of its own that sees the host's /proc: its pid there is
  # another process's.
  if [ "$(id -u)" = 0 ]; then names_row "names, PID namespace" unshare -pf env; else names_row "names, PID namespace" unshare -Urpf env; fi
else
  echo "note: no PID namespace here: that row is skipped" >&2
fi
# Pelwick's aligner under the driver that is not dumpable.
if command -v bwa >/dev/null && [ -s "$SV/ref.fa.bwt" ]; then
  plain_folder t5
  # The plain user's copies: the reference with its bwa index, the stretch
  # of reads the run reads, the aligner command.
  mkdir -m 755 sv && cp "$SV"/ref.fa* "${QV_SRC:?}/scripts/sv-align-bwa.sh" sv/ &&
    for b in tumor normal; do
      samtools view -b -o "sv/$b.bam" "$SV/$b.bam" chr1:480000-555000 && samtools index "sv/$b.bam" || exit 1
    done && chmod -R a+rX sv || { echo "cannot copy the SV data for the plain user" >&2; exit 1; }
  (cd t5 && exec "${K[@]}" "${RUNNER[@]}" "${PRELOAD[@]}" "$PD" -t 2 -r "$WORK/sv/ref.fa" -i "$WORK/sv/tumor.bam" \
    -i "$WORK/sv/normal.bam" --interval chr1:490000-545000 --algo Pelwick --tumor_sample TUMOR --normal_sample NORMAL \
    --disable_detector snv_indel --sv_map_cmd "$WORK/sv/sv-align-bwa.sh" out.vcf.gz) >t5.out 2>t5.err </dev/null
  rc=$?
  [ $rc = 0 ] || fail "Pelwick's aligner, not dumpable: status $rc: $(said t5)"
  bcftools view -h t5/out.vcf.gz >/dev/null 2>&1 && [ -s t5/out.vcf.gz.tbi ] || fail "Pelwick's aligner, not dumpable: no indexed VCF"
else
  echo "note: bwa or the SV data set is missing: the aligner row is skipped" >&2
fi

# 5. Without /proc: refused at start with one line naming it. (A sanitized
# driver's runtime reads its options and its threads there: it cannot run
# without it, whatever the driver does.)
if [ -n "${QV_SANITIZED:-}" ]; then
  echo "note: a sanitized driver needs /proc itself: the row without it is skipped" >&2
elif unshare -Urm true 2>/dev/null; then
  plain_folder t6
  (cd t6 && exec "${K[@]}" unshare -Urm sh -c 'mount -t tmpfs none /proc && exec "$@"' sh "$D" "${G[@]}" \
    --algo AlignmentStat a.txt) >t6.out 2>t6.err </dev/null
  rc=$?
  [ $rc = 1 ] || fail "no /proc: status $rc, expected 1: $(said t6)"
  line=$(grep -v '^cmdline: ' t6.err)
  [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] && [[ $line == *"/proc is not mounted"* ]] ||
    fail "no /proc: not one line naming /proc: $line"
  [ -z "$(ls -A t6)" ] || fail "no /proc: made $(ls -A t6)"
else
  echo "note: no user namespaces here: the row without /proc is skipped" >&2
fi

finish

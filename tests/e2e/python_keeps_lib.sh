# What the rows on a script's kept earlier files share (sourced, after
# e2e_lib.sh, in $WORK, with D the driver and SCRIPT the script's file name
# in $WORK): folder snapshots, earlier files with metadata of their own, the
# BAM and VCF fixtures with their indexes, runs of the script in c/, the
# library that stops a run at a step of a keep, the README's restoring after
# SIGKILL, the judging of kept files and the table of each keep's steps.
PY=/usr/bin/python3
K=(timeout -s KILL 120)
# Where the script leaves its notes (ready, what a call raised).
export QV_SIDE=$WORK/side
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }

# What a folder holds, one line an entry: a link's text, a folder's mode, a
# file's mode, owner, group, bytes, user.note, ACL and link count (and inode,
# for a file under more than one name; its change of data, with -t; with -x
# both, for every file).
cat >"$WORK/snap.py" <<'EOF'
import hashlib, os, stat, struct, sys
TAGS = {1: "u:", 2: "u:%d", 4: "g:", 8: "g:%d", 0x10: "m:", 0x20: "o:"}
def acl(p):
    try:
        raw = os.getxattr(p, "system.posix_acl_access")
    except OSError:
        return "-"
    out = []
    for off in range(4, len(raw), 8):
        tag, perm, who = struct.unpack_from("<HHI", raw, off)
        t = TAGS.get(tag, "?%d:" % tag)
        out.append((t % who if "%" in t else t) + ":" + "".join(c if perm & b else "-" for c, b in zip("rwx", (4, 2, 1))))
    return ",".join(out)
def rows(top, times=False, exact=False):
    out = []
    for d, ds, fs in os.walk(top):
        for n in ds + fs:
            p = os.path.join(d, n)
            st, rel = os.lstat(p), os.path.relpath(p, top)
            if stat.S_ISLNK(st.st_mode):
                out.append("%s link %s" % (rel, os.readlink(p)))
            elif stat.S_ISDIR(st.st_mode):
                out.append("%s dir %o" % (rel, st.st_mode & 0o7777))
            else:
                with open(p, "rb") as f:
                    sha = hashlib.sha1(f.read()).hexdigest()
                try:
                    note = os.getxattr(p, "user.note").decode()
                except OSError:
                    note = "-"
                out.append("%s file %o uid %d gid %d %s note=%s acl=%s links=%d%s%s" % (
                    rel, st.st_mode & 0o7777, st.st_uid, st.st_gid, sha, note, acl(p), st.st_nlink,
                    " inode=%d" % st.st_ino if st.st_nlink > 1 or exact else "",
                    " mtime=%d" % st.st_mtime_ns if times or exact else ""))
    return sorted(out)
if __name__ == "__main__":
    print("\n".join(rows(sys.argv[-1], "-t" in sys.argv[1:-1], "-x" in sys.argv[1:-1])))
EOF
# snap [-t|-x] DIR: what DIR holds (-t: with each file's mtime; -x: with
# each file's inode and mtime); snapx DIR: snap -x DIR.
snap() { $PY -S "$WORK/snap.py" "$@"; }
snapx() { snap -x "$1"; }
# differs WANT GOT: what changed, on one line.
differs() { diff <(echo "$1") <(echo "$2") | grep '^[<>]' | tr '\n' ';'; }
# left_in DIR: the run's kept and temporary files anywhere under DIR.
left_in() { find "$1" \( -name '.qvkeep-*' -o -name '.qvtmp-*' \) -printf '%P ' 2>/dev/null; }

# earlier NAME...: files of their own bytes; noted NAME...: mode 0640, a
# user.note attribute of their own and the times of a day in 2020.
noted() {
  $PY -S -c 'import os, sys
for p in sys.argv[1:]:
    os.chmod(p, 0o640)
    os.setxattr(p, "user.note", ("note of " + p).encode())
    os.utime(p, ns=(1577934245123456789, 1577934245123456789))' "$@"
}
earlier() {
  local f
  for f; do printf 'earlier %s, its own bytes\n' "$f" >"$f"; done
  noted "$@"
}

# An earlier BAM with its indexes (.bam.bai, .bam.csi, NAME.bai) and an
# earlier bgzipped VCF with its own (.tbi, .csi), and the new ones the
# script copies over them (new.vcf: the new VCF uncompressed).
mkdir -m 755 "$WORK/fx"
sam() {
  printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n'
  local p
  for p; do printf 'r%s\t0\tchr1\t%s\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n' "$p" "$p"; done
}
vcf() {
  printf '##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
  local p
  for p; do printf 'chr1\t%s\t.\tA\tC\t50\tPASS\t.\n' "$p"; done
}
(cd "$WORK" && { sam 100 200 | samtools view -b -o fx/old.bam - && samtools index fx/old.bam && samtools index -c fx/old.bam &&
  sam 300 | samtools view -b -o fx/new.bam - &&
  vcf 100 200 | bgzip -c >fx/old.vcf.gz && tabix -p vcf fx/old.vcf.gz && tabix -C -p vcf fx/old.vcf.gz &&
  vcf 300 >fx/new.vcf && bgzip -c fx/new.vcf >fx/new.vcf.gz && chmod 644 fx/*; }) ||
  { echo "cannot make the BAM and VCF fixtures" >&2; exit 1; }
# fixture_of EXT INDEXES...: the earlier fx/old.EXT as out.EXT, with its
# indexes (old.EXT.IDX as out.EXT.IDX, old.EXT.IDX=NAME as NAME).
fixture_of() {
  local ext=$1 i names=("out.$1")
  shift
  cp "$WORK/fx/old.$ext" "out.$ext" || return 1
  for i; do
    case $i in *=*) names+=("${i#*=}") && cp "$WORK/fx/old.$ext.${i%%=*}" "${i#*=}" ;;
      *) names+=("out.$ext.$i") && cp "$WORK/fx/old.$ext.$i" "out.$ext.$i" ;; esac || return 1
  done
  noted "${names[@]}"
}
BAMFX="fixture_of bam bai csi bai=out.bai"
VCFFX="fixture_of vcf.gz tbi csi"

RUNNER=()
# own PATH...: the plain user's, in the plain user's rows.
own() { [ ${#RUNNER[@]} = 0 ] || chown -hR 1000:1000 "$@"; }
# fresh FIXTURE: c/ (the script's working folder) made by FIXTURE, and an
# empty side/.
fresh() { rm -rf c side && mkdir c side && (cd c && eval "$1") && own c side; }
# drv LABEL WORDS...: the script in c/ with WORDS (under DRV_ENV, words put
# before the driver, when set); status in RC.
drv() {
  local label=$1
  shift
  (cd c && exec "${K[@]}" "${RUNNER[@]}" ${DRV_ENV[@]+"${DRV_ENV[@]}"} "$D" --algo Python "$WORK/$SCRIPT" Algo "$@") \
    >"$label.out" 2>"$label.err" </dev/null
  RC=$?
}
# state_of PID: STATE, the state letter of process PID (empty once it is
# gone), read without starting a process.
state_of() {
  local stat
  STATE=
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  STATE=${stat%% *}
}
# tick: waits 10 ms without starting a process (a read that times out on a
# FIFO nobody writes).
exec 8<> <(:)
tick() { read -r -t 0.01 -u 8 _; }
# ready PID: true once the script has noted "ready", false if PID ended
# first (a minute at most).
ready() {
  local i
  for ((i = 0; i < 6000; i++)); do
    [ -e side/ready ] && return 0
    state_of "$1"
    case $STATE in "" | Z | X) return 1 ;; esac
    tick
  done
  return 1
}

# sig_run LABEL SIGNAL WORDS...: put_back.py in c/ with "fail" and WORDS
# (ending in "ready"), started by signal_start (signals_lib.sh: SIGINT at
# its default), sent SIGNAL
# once ready (after running AT_READY, when set); status in RC, stderr in
# LABEL.err.
sig_run() {
  local label=$1 sig=$2
  shift 2
  CASE=$WORK/$label
  rm -rf "$CASE" && mkdir -p "$CASE"
  local runner=()
  [ ${#RUNNER[@]} = 0 ] || runner=("$(command -v setpriv)" "${RUNNER[@]:1}")
  cd c && signal_start ${runner[@]+"${runner[@]}"} "$D" --algo Python "$WORK/put_back.py" Algo fail "$@"
  cd "$WORK" || exit 1
  if ready $PID; then
    [ -z "${AT_READY:-}" ] || eval "$AT_READY"
    kill -s "$sig" $PID
  else
    fail "$label: the script was never ready: $(tail -c 400 "$CASE/run.err")"
    kill -KILL $PID
  fi
  { wait $PID; } 2>/dev/null
  RC=$?
  cp "$CASE/run.err" "$label.err"
}

# keep_steps_lib: builds the preloaded library that stops a run at a step
# of a keep or a put-back (tests/e2e/keep_steps.c, the step chosen by
# QV_KEEP_STEP and its neighbours) into $WORK, and sets STEP_ENV, the words
# that start a program with it (after RUNNER).
keep_steps_lib() {
  cc -O1 -shared -fPIC -o "$WORK/keep_steps.so" "$E2E_DIR/keep_steps.c" -ldl && chmod 644 "$WORK/keep_steps.so" ||
    { echo "cannot build the keep-steps library" >&2; exit 1; }
  STEP_ENV=(/usr/bin/env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    "LD_PRELOAD=$WORK/keep_steps.so")
}

# The README's restoring of a folder after SIGKILL, as printed (recipe.sh
# DIR, run as the runner): the script between its markers in README.md.
sed -n '/^<!-- recipe: after-sigkill -->$/,/^<!-- end -->$/p' "$QV_SRC/README.md" | grep -v '^<!--\|^```' \
  >"$WORK/recipe.sh"
grep -q 'qvkeep' "$WORK/recipe.sh" || { echo "no recipe after SIGKILL in README.md" >&2; exit 1; }
chmod 755 "$WORK/recipe.sh"
# restore DIR: the recipe in each folder under DIR, as the README says to run
# it (bash qv-restore.sh DIR).
restore() {
  local d
  while read -r d; do "${RUNNER[@]}" bash "$WORK/recipe.sh" "$d"; done < <(find "$1" -type d)
}

# unwhole DIR EARLIER: the kept files under DIR that do not hold their
# name's earlier file whole, by the exact snapshot EARLIER (snapx) of DIR
# before the run: bytes, mode, owner, group, user.note and modification
# time. Of several kept files of one name, the one of the oldest change.
cat >"$WORK/whole.py" <<'EOF2'
import os, re, sys
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import snap


def by_name(lines):
    out = {}
    for line in lines:
        rel, _, rest = line.partition(" ")
        out[rel] = re.sub(r" (links|inode)=\d+", "", rest)
    return out


top = sys.argv[1]
earlier, now = by_name(sys.argv[2].splitlines()), by_name(snap.rows(top, exact=True))
oldest = {}
for d, ds, fs in os.walk(top):
    for n in fs:
        m = re.match(r"\.qvkeep-\d+-[0-9a-f]{8}-(?:[lmc]-)?(.+)$", n)
        if m:
            p = os.path.join(d, n)
            key = os.path.relpath(os.path.join(d, m.group(1)), top)
            ct = os.lstat(p).st_ctime_ns
            if key not in oldest or ct < oldest[key][0]:
                oldest[key] = (ct, os.path.relpath(p, top))
for key, (_, kept) in sorted(oldest.items()):
    if now.get(kept) != earlier.get(key):
        print("%s: %s (earlier %s: %s)" % (kept, now.get(kept), key, earlier.get(key)))
EOF2
unwhole() { $PY -S "$WORK/whole.py" "$1" "$2"; }

# A file of 3 MB of its own bytes: a copy of it goes by three parts of 1 MiB.
big() { yes "earlier line of $1, a big file" | head -c 3000000 >"$1" && noted "$1"; }
HARD="earlier out.txt && ln out.txt twin.txt"
NEWBAM=$WORK/fx/new.bam

# A database. db.py MODE PATH: 3,000 rows in table t, in rollback-journal
# mode ("journal") or WAL mode ("wal"), closed; or with side files left by
# a process that exits without closing: 500 more rows committed to the log,
# which stays with its index ("held"); an update of every row not
# committed, its changed pages out in the file through a cache of a few
# pages, the earlier ones in a hot journal ("hot"); or the journal a commit
# leaves in journal_mode persist (its header zeroed) or truncate (empty).
# rows.py PATH: what the database opens as: its integrity_check, its rows'
# count and their digest.
cat >"$WORK/db.py" <<'EOF'
import os, sqlite3, sys
mode, path = sys.argv[1], sys.argv[2]
c = sqlite3.connect(path, isolation_level=None)
c.execute("pragma journal_mode=" + {"wal": "wal", "held": "wal", "persist": "persist", "truncate": "truncate"}.get(mode, "delete"))
c.execute("create table t(id integer primary key, v text)")
c.execute("begin")
c.executemany("insert into t(v) values (?)", [("earlier row %d, of the database's own" % i,) for i in range(3000)])
c.execute("commit")
if mode in ("persist", "truncate"):
    c.execute("update t set v = v || ' again' where id % 7 = 0")
c.close()
if mode in ("held", "hot"):
    c = sqlite3.connect(path, isolation_level=None)
    c.execute("pragma cache_size=4")
    c.execute("begin")
    if mode == "held":
        c.executemany("insert into t(v) values (?)", [("committed to the log, row %d" % i,) for i in range(500)])
        c.execute("commit")
    else:
        c.execute("update t set v = v || ', never committed'")
    os._exit(0)
EOF
cat >"$WORK/rows.py" <<'EOF'
import hashlib, sqlite3, sys
c = sqlite3.connect(sys.argv[1])
rows = c.execute("select id, v from t order by id").fetchall()
print(c.execute("pragma integrity_check").fetchone()[0], len(rows), hashlib.sha1(repr(rows).encode()).hexdigest())
EOF
# The side files each mode leaves beside its database.
declare -A DB_SIDES=([journal]="" [wal]="" [held]="-shm -wal" [hot]="-journal" [persist]="-journal" [truncate]="-journal")
# db_fixture MODE: the MODE database as d.sqlite here, each file with
# metadata of its own: made once in $WORK/db_MODE, with what it opens as in
# $WORK/db_MODE.rows (read from a copy: an open rolls a hot journal back,
# and makes a WAL database's side files).
db_fixture() {
  local m=$1 d=$WORK/db_$1 s got
  if [ ! -d "$d" ]; then
    rm -rf "$d.new" "$d.copy" && mkdir "$d.new" && $PY "$WORK/db.py" "$m" "$d.new/d.sqlite" && noted "$d.new"/* &&
      got=$(ls "$d.new" | tr '\n' ' ') || return 1
    [ "$got" = "d.sqlite $(for s in ${DB_SIDES[$m]}; do printf 'd.sqlite%s ' $s; done)" ] ||
      { echo "the $m database left $got" >&2 && return 1; }
    cp -a "$d.new" "$d.copy" && $PY "$WORK/rows.py" "$d.copy/d.sqlite" >"$d.rows" && rm -rf "$d.copy" &&
      mv "$d.new" "$d" || return 1
  fi
  cp -a "$d/." .
}
# db_opens TAG DIR MODE: DIR/d.sqlite opens with integrity_check ok and the
# MODE fixture's rows (last: an open changes the side files).
db_opens() {
  local got
  got=$($PY "$WORK/rows.py" "$2/d.sqlite" 2>&1)
  [ "$got" = "$(cat "$WORK/db_$3.rows")" ] && [[ $got == "ok "* ]] ||
    fail "$1: the database opens as '$got', not as before: '$(cat "$WORK/db_$3.rows")'"
}

# The steps of each way a claim keeps an earlier file, where a row stops
# (SIGKILL) or faults a run: LABEL | FIXTURE | STEP (keep_steps.c's
# QV_KEEP_STEP:AT:NTH:MATCH, or "ready": once the script has made its
# changes; at a "back" step the script has failed and the run is putting
# its files back, a copy by parts of 1 MiB, QV_KEEP_CHUNK=1048576) | what
# is checked after SIGKILL and the recipe ("exact"; "data": bytes and
# inode, for changes of metadata alone, which nothing keeps on disk;
# "db MODE": exact, and d.sqlite opens as the MODE fixture did) | the
# script's steps (put_back.py's "steps" case). A database's side files are
# kept before the database: a run stopped at the first placing that names
# it has kept its journal or log, and not yet the database.
KEEP_STEPS=(
  "anew linked|earlier out.txt|link:after:1|exact|w out.txt"
  "anew made|earlier out.txt|made:after:1|exact|w out.txt"
  "anew metadata|earlier out.txt|meta:after:1|exact|w out.txt"
  "anew placing|earlier out.txt|placed:before:1|exact|w out.txt"
  "anew placed|earlier out.txt|placed:after:1|exact|w out.txt"
  "anew written|earlier out.txt|ready|exact|w out.txt"
  "copy made|big out.txt|made:after:1|exact|a out.txt"
  "copy half|big out.txt|copy:after:1|exact|a out.txt"
  "copy copied|big out.txt|named:before:1|exact|a out.txt"
  "copy named|big out.txt|named:after:1|exact|a out.txt"
  "copy appended|big out.txt|ready|exact|a out.txt"
  "remove linked|earlier out.txt|link:after:1|exact|rm out.txt"
  "removed|earlier out.txt|ready|exact|rm out.txt"
  "replaced|earlier out.txt|ready|exact|part out.txt"
  "index moved|$BAMFX|named:after:1:.bai|exact|cp $NEWBAM out.bam"
  "bam written|$BAMFX|ready|exact|cp $NEWBAM out.bam"
  "hard named|$HARD|named:after:1|exact|w out.txt"
  "hard written|$HARD|ready|exact|w out.txt"
  "hard appended replaced|$HARD|ready|exact|a out.txt part out.txt"
  "hard both appended|$HARD|ready|exact|a out.txt a twin.txt"
  "metadata only|earlier out.txt|ready|data|chmod out.txt utime out.txt xattr out.txt"
  "metadata appended|earlier out.txt|ready|exact|chmod out.txt utime out.txt a out.txt"
  "side linked|earlier out.txt out.txt-wal|link:after:1:-wal|exact|a out.txt"
  "side copy made|earlier out.txt out.txt-wal|made:after:1:-wal|exact|a out.txt"
  "side placed|earlier out.txt out.txt-wal|placed:after:1:-wal|exact|a out.txt"
  "side then copy named|earlier out.txt out.txt-wal|named:after:1:-c-out.txt|exact|a out.txt"
  "side made|earlier out.txt|ready|exact|a out.txt sidefile out.txt-journal"
  "side written|earlier out.txt out.txt-wal|ready|exact|a out.txt sidefile out.txt-wal"
  "db journal side placed|db_fixture hot|placed:after:1:d.sqlite|db hot|sqlite d.sqlite"
  "db journal copy named|db_fixture hot|named:after:1:-c-d.sqlite|db hot|sqlite d.sqlite"
  "db journal spilled|db_fixture hot|ready|db hot|sqlite d.sqlite"
  "db log side placed|db_fixture held|placed:after:1:d.sqlite|db held|sqlite d.sqlite"
  "db log copy named|db_fixture held|named:after:1:-c-d.sqlite|db held|sqlite d.sqlite"
  "db log spilled|db_fixture held|ready|db held|sqlite d.sqlite"
  "put back half|big out.txt|back:after:1|exact|a out.txt"
  "put back renamed|earlier out.txt gone.txt|back:after:1|exact|w out.txt rm gone.txt"
)

# ready_rows_together WHO: the rows of TABLE (as KEEP_STEPS) whose STEP is
# "ready", each made in a folder of its own under a fresh c/, for one run
# of them all: their script's steps, each name in its row's folder, in
# ALL.
ready_rows_together() {
  local row label fixture step words dir w
  ALL=()
  fresh ":"
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture step _ words <<<"$row"
    [ "$step" = ready ] || continue
    dir=${label// /-}
    mkdir "c/$dir" && (cd "c/$dir" && eval "$fixture") || fail "$1 $label: cannot make the fixture"
    for w in $words; do
      case $w in w | a | rm | part | cp | chmod | utime | xattr | sidefile | sqlite | /*) ALL+=("$w") ;; *) ALL+=("$dir/$w") ;; esac
    done
  done
}

# keep_steps_table LABEL...: TABLE, the rows of KEEP_STEPS a row runs: all
# of them, or under the sanitizers those LABELs and the rows once ready.
keep_steps_table() {
  local row label want
  TABLE=("${KEEP_STEPS[@]}")
  full_form && return
  TABLE=()
  for row in "${KEEP_STEPS[@]}"; do
    label=${row%%|*}
    case $row in *"|ready|"*) TABLE+=("$row") && continue ;; esac
    for want in "$@"; do
      [ "$label" = "$want" ] && TABLE+=("$row") && break
    done
  done
}

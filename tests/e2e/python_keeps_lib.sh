# What the rows on a script's kept earlier files share (sourced, after
# e2e_lib.sh, in $WORK, with D the driver and SCRIPT the script's file name
# in $WORK): folder snapshots, earlier files with metadata of their own, the
# BAM and VCF fixtures with their indexes, and runs of the script in c/.
PY=/usr/bin/python3
K=(timeout -s KILL 120)
# Where the script leaves its notes (ready, what a call raised).
export QV_SIDE=$WORK/side
said() { grep -Ev '^(cmdline|sw version|os version|cpu vendor|threads|algo|overall)|^ +[a-z ]+: |: [0-9]+ calls ' "$1.err" | tail -n 4 | tr '\n' ' '; }

# What a folder holds, one line an entry: a link's text, a folder's mode, a
# file's mode, owner, group, bytes, user.note, ACL and link count (and inode,
# for a file under more than one name; its change of data, with -t).
cat >"$WORK/snap.py" <<'EOF'
import hashlib, os, stat, struct, sys
times = sys.argv[1] == "-t"
top, rows = sys.argv[-1], []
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
for d, ds, fs in os.walk(top):
    for n in ds + fs:
        p = os.path.join(d, n)
        st, rel = os.lstat(p), os.path.relpath(p, top)
        if stat.S_ISLNK(st.st_mode):
            rows.append("%s link %s" % (rel, os.readlink(p)))
        elif stat.S_ISDIR(st.st_mode):
            rows.append("%s dir %o" % (rel, st.st_mode & 0o7777))
        else:
            with open(p, "rb") as f:
                sha = hashlib.sha1(f.read()).hexdigest()
            try:
                note = os.getxattr(p, "user.note").decode()
            except OSError:
                note = "-"
            rows.append("%s file %o uid %d gid %d %s note=%s acl=%s links=%d%s%s" % (
                rel, st.st_mode & 0o7777, st.st_uid, st.st_gid, sha, note, acl(p), st.st_nlink,
                " inode=%d" % st.st_ino if st.st_nlink > 1 else "", " mtime=%d" % st.st_mtime_ns if times else ""))
print("\n".join(sorted(rows)))
EOF
# snap [-t] DIR: what DIR holds (-t: with each file's mtime).
snap() { $PY -S "$WORK/snap.py" "$@"; }
# differs WANT GOT: what changed, on one line.
differs() { diff <(echo "$1") <(echo "$2") | grep '^[<>]' | tr '\n' ';'; }
# left_in DIR: the run's kept and temporary files anywhere under DIR.
left_in() { find "$1" \( -name '.qvkeep-*' -o -name '.qvtmp-*' \) -printf '%P ' 2>/dev/null; }

# earlier NAME...: files of their own bytes; noted NAME...: mode 0640 and a
# user.note attribute of their own.
noted() {
  $PY -S -c 'import os, sys
for p in sys.argv[1:]:
    os.chmod(p, 0o640)
    os.setxattr(p, "user.note", ("note of " + p).encode())' "$@"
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
# drv LABEL WORDS...: the script in c/ with WORDS; status in RC.
drv() {
  local label=$1
  shift
  (cd c && exec "${K[@]}" "${RUNNER[@]}" "$D" --algo Python "$WORK/$SCRIPT" Algo "$@") \
    >"$label.out" 2>"$label.err" </dev/null
  RC=$?
}
# ready PID: true once the script has noted "ready", false if PID ended
# first (a minute at most).
ready() {
  local state
  for _ in $(seq 1 6000); do
    [ -e side/ready ] && return 0
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
    [ "$state" = Z ] && return 1
    sleep 0.01
  done
  return 1
}

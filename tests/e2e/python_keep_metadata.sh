#!/usr/bin/env bash
# What a claim of a script's argument keeps beside its bytes
# (tests/data/python/keep_metadata.py), each row over the plain user's files
# (uid 1000), run by root and by that user; a run that ends well must leave
# the folder as plain Python running the same script over a copy of it does
# (every file's bytes, mode, owner, group, user.note, ACL and links), and
# what the script's programs saw during the run must be what they saw under
# plain Python:
#   1. os.chmod, pathlib's touch, an "r+b" open writing nothing and a failed
#      os.truncate of a BAM argument change none of its bytes: its indexes
#      (.bai, .csi, NAME.bai) stay where they are, byte for byte, for the
#      samtools the script starts during the run and after it, and nothing is
#      copied (no kept file in the folder but the "r+b" open's copy of the
#      BAM); the BAM keeps the mode the script set. A failed run puts back
#      the earlier mode and times;
#   2. a BAM or bgzipped VCF written anew (open "wb" and its bytes; open
#      "wb" closed, then samtools view -b -o or bcftools view -Oz -o) and
#      indexed by samtools index, tabix or bcftools index -t over an earlier
#      index of mode 0640 with an ACL and a user.note: the new index has all
#      of them and the plain user's owner and group, so that user's own
#      samtools index (tabix) over it afterwards goes through;
#   3. an append to a write-only (0200) file of the plain user's: the bytes
#      and mode plain Python leaves; a failed run puts back the earlier
#      bytes, mode 0200, user.note and times, as it does after an os.chmod
#      of such a file.
# Under the sanitizers each row runs as one of the two.
set -u
. "$(dirname "$0")/e2e_lib.sh"
D=${QV_DRIVER:?}
e2e_init pykeepmeta "$D"
export PYTHONMALLOC=malloc
cd "$WORK" || exit 1
umask 022
chmod 755 "$WORK"
SCRIPT=keep_metadata.py
cp "$QV_SRC/tests/data/python/$SCRIPT" "$SCRIPT" && chmod 644 "$SCRIPT"
. "$E2E_DIR/python_keeps_lib.sh"
# What the driver does with the script, in plain Python.
CALLS='import runpy, sys
a = runpy.run_path(sys.argv[1])["Algo"](None, *sys.argv[2:])
a.open(); a.run(); a.close()'
# The rows' files are the plain user's, in a root run too.
own() { chown -hR 1000:1000 "$@"; }
PLAIN=(setpriv --reuid=1000 --regid=1000 --clear-groups)
# acled NAME...: an ACL of their own (a named user and group, read only).
acled() { setfacl -m u:4321:r--,g:4321:r-- "$@"; }

# The fixture's files a day old: the BAM a script touches is then newer than
# its indexes in every run (samtools says so), never in the same second.
PAST="touch -d '1 day ago' out.*"

# LABEL | FIXTURE | END | WORDS | the files whose metadata (all but the
# bytes) the run keeps, and that uid 1000 can index again afterwards.
TABLE=(
  "chmod|$BAMFX && acled out.bam.bai|well|metadata chmod out.bam|"
  "touch|$BAMFX && $PAST|well|metadata touch out.bam|"
  "rplus|$BAMFX|well|metadata rplus out.bam|"
  "truncate|$BAMFX|well|metadata truncate out.bam|"
  "chmod-fail|$BAMFX|fail|metadata chmod out.bam|"
  "touch-fail|$BAMFX && $PAST|fail|metadata touch out.bam|"
  "bam-copy|fixture_of bam bai && acled out.bam out.bam.bai|well|index copy out.bam $WORK/fx/new.bam|out.bam out.bam.bai"
  "bam-view|fixture_of bam bai && acled out.bam out.bam.bai|well|index view out.bam $WORK/fx/new.bam|out.bam out.bam.bai"
  "vcf-tabix|fixture_of vcf.gz tbi && acled out.vcf.gz out.vcf.gz.tbi|well|index tabix out.vcf.gz $WORK/fx/new.vcf.gz|out.vcf.gz out.vcf.gz.tbi"
  "vcf-bcftools|fixture_of vcf.gz tbi && acled out.vcf.gz out.vcf.gz.tbi|well|index bcftools out.vcf.gz $WORK/fx/new.vcf|out.vcf.gz out.vcf.gz.tbi"
  "append|earlier out.txt && chmod 200 out.txt|well|append out.txt|"
  "append-fail|earlier out.txt && chmod 200 out.txt|fail|append out.txt|"
  "chmod-write-only-fail|earlier out.txt && chmod 200 out.txt|fail|metadata chmod out.txt|"
)

# meta NAME SNAP: NAME's line of SNAP without its bytes and times.
meta() { grep "^$1 file " <<<"$2" | sed 's/ [0-9a-f]\{40\} / /; s/ mtime=[0-9]*//'; }

rows() {
  local who=$1 row label fixture end words kept tag want got pgot f n=0
  for row in "${TABLE[@]}"; do
    IFS='|' read -r label fixture end words kept <<<"$row"
    # Under the sanitizers each row runs once, by root and the plain user in
    # turn.
    n=$((n + 1))
    full_form || [ $((n % 2)) = "$([ "$who" = root ] && echo 0 || echo 1)" ] || continue
    tag="$who $label"
    rm -rf p && fresh "$fixture" && cp -a c p || { fail "$tag: cannot make the fixture"; continue; }
    want=$(snap -t c)
    # shellcheck disable=SC2086
    drv "$label" "$end" $words
    got=$(snap -t c)
    [ -z "$(left_in c)" ] || fail "$tag: left $(left_in c)"
    if [ "$end" = fail ]; then
      [ $RC = 255 ] && grep -q 'failing at the end, on purpose' "$label.err" || fail "$tag: status $RC: $(said "$label")"
      [ "$got" = "$want" ] || fail "$tag: not as it was before the run: $(differs "$want" "$got")"
      continue
    fi
    [ $RC = 0 ] || { fail "$tag: status $RC: $(said "$label")"; continue; }
    mv side/seen seen.driver 2>/dev/null
    # An update open keeps copies (of the BAM it might change and of its
    # indexes, which stay where they are), and the script's ls lists them.
    [ "$label" != rplus ] || sed -Ei 's/\.qvkeep-[0-9]+-[0-9a-f]{8}-c-[^ ]+ \| //g' seen.driver
    # shellcheck disable=SC2086
    (cd p && exec "${K[@]}" "${RUNNER[@]}" "$PY" -c "$CALLS" "$WORK/$SCRIPT" "$end" $words) \
      >"$label.py.out" 2>"$label.py.err" </dev/null ||
      { fail "$tag: plain Python: $(tail -n 2 "$label.py.err" | tr '\n' ' ')"; continue; }
    got=$(snap c) pgot=$(snap p)
    [ "$got" = "$pgot" ] || fail "$tag: not as plain Python leaves it: $(differs "$pgot" "$got")"
    if [ -e side/seen ] || [ -e seen.driver ]; then
      [ "$(cat seen.driver 2>&1)" = "$(cat side/seen 2>&1)" ] ||
        fail "$tag: the script's programs saw $(tr '\n' ';' <seen.driver), under plain Python $(tr '\n' ';' <side/seen)"
    fi
    rm -f seen.driver side/seen
    for f in $kept; do
      [ "$(meta "$f" "$got")" = "$(meta "$f" "$want")" ] ||
        fail "$tag: $f is $(meta "$f" "$got"), its earlier file was $(meta "$f" "$want")"
    done
    # The plain user indexes the data again, over the index the run left.
    f=${kept%% *}
    case $f in
      *.bam) (cd c && "${PLAIN[@]}" samtools index "$f") >reindex.out 2>&1 || fail "$tag: uid 1000's samtools index afterwards: $(cat reindex.out)" ;;
      *.vcf.gz) (cd c && "${PLAIN[@]}" tabix -f -p vcf "$f") >reindex.out 2>&1 || fail "$tag: uid 1000's tabix afterwards: $(cat reindex.out)" ;;
    esac
  done
}

as_root_and_plain rows
finish

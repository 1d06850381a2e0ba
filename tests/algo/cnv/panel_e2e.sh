#!/usr/bin/env bash
# Panel files checked by the HDF5 tools: the layout with h5py, the dataset
# list with h5dump, identical bytes for the same panel, and the loader's
# refusal of files edited with h5py.
set -u
. "$QV_SRC/tests/e2e/e2e_lib.sh"
e2e_init cnvpon "${QV_DRIVER_TEST:?}"
here=$(dirname "$0")

run save1 --algo TestCnvPanel --save "$WORK/a.h5"
[ "$RC" -eq 0 ] || fail "save: status $RC: $(tail -3 "$WORK/save1.err")"
run save2 --algo TestCnvPanel --save "$WORK/b.h5"
cmp -s "$WORK/a.h5" "$WORK/b.h5" || fail "the same panel saved twice differs"
/usr/bin/python3 "$here/panel_check.py" "$WORK/a.h5" || fail "layout"

h5dump -H "$WORK/a.h5" >"$WORK/dump.txt" 2>&1 || fail "h5dump"
[ "$(grep -c 'DATASET "' "$WORK/dump.txt")" -eq 18 ] || fail "h5dump lists $(grep -c 'DATASET "' "$WORK/dump.txt") datasets"
grep -q 'DATASET "axis1"' "$WORK/dump.txt" || fail "h5dump: /reduced_pon/axis1 missing"

run load --algo TestCnvPanel --load "$WORK/a.h5"
grep -q "^targets 10 samples 4 eigen 2 singular 4 raw 14 factors 12$" "$WORK/load.out" || fail "load: $(cat "$WORK/load.out")"
grep -q "^first raw target target_1 chr1 99 200$" "$WORK/load.out" || fail "load: $(cat "$WORK/load.out")"

# Edited copies, made with h5py in one go: each must be refused with its
# message (the singular values alone may go).
/usr/bin/python3 - "$WORK" <<'PY' || fail "editing copies"
import shutil, sys, h5py, numpy as np
work = sys.argv[1]
edits = {
    "noindex": lambda f: f.__delitem__("/raw_targets/index"),
    "nosv": lambda f: f.__delitem__("/log_normals_singular_values/block0_values"),
    "noversion": lambda f: f.__delitem__("/version"),
    "version": lambda f: f["/version/values"].__setitem__(0, 5.0),
    "shortindex": lambda f: (f.__delitem__("/target_factors/index"),
                             f.create_dataset("/target_factors/index", data=[b"t"] * 11, dtype=h5py.string_dtype())),
    "wide": lambda f: (f.__delitem__("/log_normals_pinv/block0_values"),
                       f.create_dataset("/log_normals_pinv/block0_values", data=np.zeros((4, 11)))),
}
for name, edit in edits.items():
    shutil.copy(work + "/a.h5", "%s/%s.h5" % (work, name))
    with h5py.File("%s/%s.h5" % (work, name), "r+") as f:
        edit(f)
PY
refused() {  # NAME TEXT...: loading NAME.h5 fails and the error stream holds each TEXT
  local name=$1
  shift
  run "$name" --algo TestCnvPanel --load "$WORK/$name.h5"
  [ "$RC" -ne 0 ] || { fail "$name accepted"; return; }
  for t in "$@"; do grep -qF "$t" "$WORK/$name.err" || fail "$name: no '$t': $(tail -2 "$WORK/$name.err")"; done
}
refused noindex "Dataset at /raw_targets/index is not found." \
  "Failed to load raw target names from Panel of Normals input file."
refused noversion "Failed to load version from Panel of Normals input file."
refused version "Failed to load version from Panel of Normals input file."
refused shortindex "Panel of Normals input file $WORK/shortindex.h5 is malformed: /targets/block0_values"
refused wide "is malformed: /log_normals_pinv/block0_values"
run nosv --algo TestCnvPanel --load "$WORK/nosv.h5"
grep -q "singular -1 " "$WORK/nosv.out" || fail "no singular values: $(tail -2 "$WORK/nosv.err")"
printf 'plain text\n' >"$WORK/text.h5"
refused text "Failed to open Panel of Normals input file."

run nodir --algo TestCnvPanel --save "$WORK/no/dir/p.h5"
[ "$RC" -ne 0 ] && grep -q "Error: CNV: Failed to write to file $WORK/no/dir/p.h5: No such file or directory" \
  "$WORK/nodir.err" || fail "missing directory: $(tail -2 "$WORK/nodir.err")"
finish

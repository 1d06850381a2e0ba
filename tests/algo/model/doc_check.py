"""Checks an opened model document: both types present, "ntrees" trees in
each forest, no two trees of a forest with the same text.
Usage: doc_check.py DOCUMENT NTREES"""
import json
import sys

doc = json.load(open(sys.argv[1]))
want = int(sys.argv[2])
for t in ("SNP", "INDEL"):
    e = doc["Models"][t]
    text = e[e["ModelType"]]
    assert text.startswith("%YAML:1.0\n"), t
    assert "   ntrees: %d\n" % want in text, "%s: ntrees" % t
    trees = text.split("\n      -\n         nodes:")[1:]
    assert len(trees) == want, "%s: %d trees" % (t, len(trees))
    assert len(set(trees)) == want, "%s: repeated trees" % t
    assert isinstance(e["cutoff"], float) or isinstance(e["cutoff"], int), t
print("ok")

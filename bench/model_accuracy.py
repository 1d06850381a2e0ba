"""Scores the model-based filter on sample 2 (see model_accuracy.sh)."""
import math
import sys

import numpy as np
from sklearn.ensemble import RandomForestClassifier
from sklearn.metrics import roc_auc_score

W = sys.argv[1]


def truth(name):
    return {tuple(l.split("\t")[:4]) for l in open("%s/%s.truth" % (W, name)).read().splitlines()}


def num(x):
    return float("nan") if x in (".", "") else float(x)


def rows(name):
    t = truth(name)
    X, y = [], []
    for l in open("%s/%s.rows" % (W, name)).read().splitlines():
        c = l.split("\t")
        f = [num(v) for v in c[4:14]]
        ad = [num(v) for v in c[14].split(",")] if c[14] not in (".", "") else []
        tot = sum(ad) if ad else float("nan")
        f.append(0.5 if tot == 0 else (ad[1] if len(ad) > 1 else float("nan")) / tot)
        X.append(f)
        y.append(int(tuple(c[:4]) in t))
    return np.array(X), np.array(y)


X1, y1 = rows("s1")
X2, y2 = rows("s2")
med = np.nanmedian(X1, axis=0)
fill = lambda X: np.where(np.isnan(X), med, X)
rf = RandomForestClassifier(n_estimators=100, max_depth=15, min_samples_split=5, max_features="sqrt", random_state=1)
rf.fit(fill(X1), y1)
auc_sk = roc_auc_score(y2, rf.predict_proba(fill(X2))[:, 1])

t2 = truth("s2")
scored = [l.split("\t") for l in open(W + "/s2.scored").read().splitlines()]
lab = np.array([int(tuple(c[:4]) in t2) for c in scored])
qual = np.array([num(c[4]) for c in scored])
prob = np.array([float(c[6].split(",")[-1]) for c in scored])
passed = np.array([c[5] == "PASS" for c in scored])
ntruth = len(t2)
recall_all = lab.sum() / ntruth
prec_all = lab.mean()
recall_pass = lab[passed].sum() / ntruth
prec_pass = lab[passed].mean()
# The QUAL threshold that keeps at least the PASS set's recall.
order = np.argsort(-qual)
hits = np.cumsum(lab[order])
k = int(np.argmax(hits >= lab[passed].sum())) + 1
prec_qual = hits[k - 1] / k
auc_ml = roc_auc_score(lab, prob)
print("sample 2: %d calls, %d truth records" % (len(lab), ntruth))
print("unfiltered: recall %.4f precision %.4f" % (recall_all, prec_all))
print("PASS:       recall %.4f (%.1f%% of unfiltered) precision %.4f" % (recall_pass, 100 * recall_pass / recall_all, prec_pass))
print("QUAL >= %.2f at the same recall: precision %.4f" % (qual[order][k - 1], prec_qual))
print("ROC AUC: ML_PROB %.4f, scikit-learn %.4f (difference %.4f, target <= 0.02)" % (auc_ml, auc_sk, abs(auc_ml - auc_sk)))

"""Peer of bench_varcal: milliseconds per variational iteration of
BayesianGaussianMixture (full covariances, 8 components) on the same matrix.

usage: /usr/bin/python3 varcal_peer.py MATRIX ITERATIONS
The first fit (initialisation and one iteration) is not timed; the timed
fit continues from it (warm start) for ITERATIONS iterations with tol 0.
"""
import sys
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import BayesianGaussianMixture

warnings.simplefilter("ignore", ConvergenceWarning)
x = np.fromfile(sys.argv[1], dtype=np.float64).reshape(-1, 6)
iters = int(sys.argv[2])
model = BayesianGaussianMixture(n_components=8, covariance_type="full", max_iter=1, tol=0,
                                warm_start=True, random_state=0)
model.fit(x)
model.set_params(max_iter=iters)
start = time.perf_counter()
model.fit(x)
elapsed = time.perf_counter() - start
print("peer BayesianGaussianMixture: %.1f ms/iter over %d iterations (n=%d)" % (1000 * elapsed / iters, iters, len(x)))

"""Peer of bench_cnv's decomposition: numpy's thin SVD plus pinv of the same
20000 x 40 matrix (raw column-major doubles), in milliseconds per run.

usage: /usr/bin/python3 cnv_peer.py MATRIX [REPEATS]
"""
import sys
import time

import numpy as np

a = np.fromfile(sys.argv[1], dtype=np.float64).reshape(40, 20000).T
repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
best = float("inf")
for _ in range(repeats):
    start = time.perf_counter()
    np.linalg.svd(a, full_matrices=False)
    np.linalg.pinv(a)
    best = min(best, time.perf_counter() - start)
print("peer numpy svd+pinv 20000x40: %.1f ms (best of %d)" % (1000 * best, repeats))

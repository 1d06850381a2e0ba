"""Compares a pseudo-inverse with numpy's: argv[1] holds the m x n matrix,
argv[2] our n x m pseudo-inverse (one row per line, whitespace separated).
Exit status 0 when they agree within 1e-8 relative to the largest entry."""
import sys

import numpy as np

a = np.loadtxt(sys.argv[1], ndmin=2)
ours = np.loadtxt(sys.argv[2], ndmin=2)
ref = np.linalg.pinv(a)
if ref.shape != ours.shape:
    print("shape", ref.shape, ours.shape)
    sys.exit(1)
err = np.max(np.abs(ref - ours)) / np.max(np.abs(ref))
print("relative difference", err)
sys.exit(0 if err <= 1e-8 else 1)

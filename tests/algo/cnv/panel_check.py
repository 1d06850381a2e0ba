"""Checks the layout of a panel-of-normals file saved by TestCnvPanel."""
import sys

import h5py
import numpy as np

EXPECTED = [
    "/version/values", "/targets/block0_values", "/num_target_cols/values", "/raw_targets/block0_values",
    "/log_normals_targets/block0_values", "/target_factors/values", "/target_variances/block0_values",
    "/fnt_control_matrix/block0_values", "/log_normals/block0_values", "/log_normals_pinv/block0_values",
    "/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values", "/target_factors/index",
    "/raw_targets/index", "/reduced_pon/axis1", "/fnt_control_matrix/axis0", "/log_normals/block0_items",
    "/log_normals_singular_values/block0_values",
]
TEXTS = {"/targets/block0_values", "/raw_targets/block0_values", "/log_normals_targets/block0_values",
         "/target_factors/index", "/raw_targets/index", "/reduced_pon/axis1", "/fnt_control_matrix/axis0",
         "/log_normals/block0_items"}

f = h5py.File(sys.argv[1], "r")
found = []
f.visititems(lambda name, obj: found.append("/" + name) if isinstance(obj, h5py.Dataset) else None)
assert sorted(found) == sorted(EXPECTED), sorted(set(found) ^ set(EXPECTED))
for path in EXPECTED:
    d = f[path]
    if path in TEXTS:
        assert h5py.check_string_dtype(d.dtype) is not None and h5py.check_string_dtype(d.dtype).length is None, path
    else:
        assert d.dtype == np.float64, (path, d.dtype)
assert list(f["/version/values"][:]) == [6.0]
assert list(f["/num_target_cols/values"][:]) == [3.0]

text = lambda p: [x.decode() for x in f[p][:]]
w_targets = text("/targets/block0_values")
q_names = text("/reduced_pon/axis1")
assert len(w_targets) == 3 * 12 and len(text("/target_factors/index")) == 12
assert text("/raw_targets/block0_values")[:3] == ["chr1", "100", "200"]
assert text("/raw_targets/index")[0] == "target_1"
assert text("/raw_targets/block0_values")[-3:] == ["chr2", "13100", "13200"]
assert text("/fnt_control_matrix/axis0") == ["normal_A", "normal_B", "normal_C", "normal_D", "normal_E"]
assert text("/log_normals/block0_items") == ["normal_A", "normal_B", "normal_C", "normal_D"]
w = f["/fnt_control_matrix/block0_values"]
assert w.shape == (5, 12), w.shape
q = f["/log_normals/block0_values"][:]
assert q.shape == (4, 10)
pinv = f["/log_normals_pinv/block0_values"][:]
assert pinv.shape == (4, 10)
# The stored pseudo-inverse is numpy's of Q (targets by samples).
assert np.allclose(pinv, np.linalg.pinv(q.T), atol=1e-10)
reduced = f["/reduced_pon/block0_values"][:]
assert reduced.shape == (2, 10) and f["/reduced_pon_pinv/block0_values"].shape == (2, 10)
assert np.allclose(f["/reduced_pon_pinv/block0_values"][:], np.linalg.pinv(reduced.T), atol=1e-10)
sv = f["/log_normals_singular_values/block0_values"][:]
assert np.allclose(sv, np.linalg.svd(q.T, compute_uv=False), atol=1e-10)
assert len(q_names) == 10 and f["/target_variances/block0_values"].shape == (10,)
assert list(f["/target_factors/values"][:]) == [100.0 + i for i in range(12)]
print("layout ok")

"""A short tour: Arrays from a list and from NumPy, printed and converted back."""

import numpy as np

import marrowdale._core as core
from marrowdale._core import Array

ndutils = getattr(core, "marrowdale._core.ndutils")

a = Array([2, 3], [1, 2, 3, 4, 5, 6])
print("from a list:      ", a)
print("shape, ndim, dtype:", a.shape, a.ndim, a.dtype)

x = np.linspace(0.0, 1.0, 4)
b = ndutils.from_numpy(x)  # shares the NumPy array's memory
x[0] = -1.0
print("from NumPy:       ", b)

print("back to NumPy:    ", repr(a.to_numpy()))
print("int64 and float32:", Array([3], [1.9, -1.9, 2.5], dtype="int"), Array([2], [0.1, 1e40], dtype="f32"))
print("memoryview:       ", memoryview(a).format, memoryview(a).shape)

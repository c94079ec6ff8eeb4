"""Shared fixtures for the Python tests of marrowdale._core."""

import ctypes

import numpy as np
import pytest

class _PyBuffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


def _request_buffer(obj, flags):
    # memoryview and NumPy pick their own request flags; this goes to the buffer slot directly,
    # so a refused request surfaces the exporter's own exception.
    view = _PyBuffer()
    _get_buffer(obj, ctypes.byref(view), flags)
    try:
        nd = view.ndim
        return {
            "buf": view.buf,
            "len": view.len,
            "itemsize": view.itemsize,
            "readonly": view.readonly,
            "ndim": nd,
            "format": view.format,
            "shape": tuple(view.shape[i] for i in range(nd)) if view.shape else None,
            "strides": tuple(view.strides[i] for i in range(nd)) if view.strides else None,
        }
    finally:
        _release_buffer(ctypes.byref(view))


@pytest.fixture
def request_buffer():
    """Calls the buffer slot of an object with explicit flags; returns the filled description."""
    return _request_buffer


@pytest.fixture
def float64_at():
    """Makes a C-contiguous, writable float64 NumPy array whose data starts `misalign` bytes
    past an 8-byte boundary (0 gives a properly aligned array)."""

    def make(values, misalign):
        n = len(values)
        raw = np.zeros(8 * (n + 2), dtype=np.uint8)
        start = (misalign - raw.ctypes.data) % 8
        arr = raw[start : start + 8 * n].view(np.float64)
        arr[:] = values
        assert arr.flags.c_contiguous and arr.flags.writeable
        assert arr.ctypes.data % 8 == misalign % 8
        assert arr.flags.aligned == (misalign % 8 == 0)
        return arr

    return make

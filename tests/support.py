"""Helpers shared by the test modules."""

import math
import re
import struct


def exact(message):
    """A `pytest.raises(match=...)` pattern matching exactly `message`."""
    return "^" + re.escape(message) + "$"


def same(x, y):
    """Equal as float64 bit patterns, any NaN matching any NaN (so -0.0 differs from 0.0)."""
    if math.isnan(x) or math.isnan(y):
        return math.isnan(x) and math.isnan(y)
    return struct.pack("<d", x) == struct.pack("<d", y)


def ref_sum(xs):
    """The sum left to right from -0.0, as the library adds."""
    s = -0.0
    for x in xs:
        s += x
    return s


# The spatial index classes by what they offer, as the core's capability table lists them
# (src/spatial/capabilities.hpp): a new index joins each list it belongs to with one entry.
SPATIAL_INDEXES = ["KDTree", "BruteForce"]
EXACT_SEARCH_INDEXES = ["KDTree", "BruteForce"]
APPROXIMATE_SEARCH_INDEXES = ["KDTree"]
DENSITY_INDEXES = ["KDTree", "BruteForce"]

"""marrowdale: numerical arrays, spatial indexes and tree ensembles with a native core."""

from marrowdale._core import PanicException

__all__ = ["PanicException"]

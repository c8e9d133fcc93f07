"""Duetto: aligns two recordings of the same music, and follows a live
performance against a reference.

    >>> import duetto
    >>> alignment = duetto.align(a, b, 44100)        # numpy arrays
    >>> alignment.map([10.0, 20.0])                 # times in A -> times in B
    >>> alignment = duetto.align_files("a.wav", "b.flac", zone_width=20)

align and align_files run duetto-align's alignment, Follower duetto-follow's
following, with the plug-in's parameters as keyword arguments
(duetto.parameters() lists them). See help(duetto.align).
"""

from ._duetto import (
    Alignment,
    AlignmentWarning,
    Follower,
    __version__,
    align,
    align_files,
    parameters,
)

__all__ = ["Alignment", "AlignmentWarning", "Follower", "align", "align_files", "parameters"]

for _name in __all__:
    try:
        globals()[_name].__module__ = __name__
    except (AttributeError, TypeError):
        pass
del _name

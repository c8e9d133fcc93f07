# Type stubs of the duetto module. The parameters' ranges and defaults are
# in help(duetto.align) and duetto.parameters().
from os import PathLike
from typing import Any, List, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

Samples = npt.ArrayLike
Times = npt.ArrayLike
FloatArray = npt.NDArray[np.float64]
FrameNorm = Union[int, Literal["none", "sum-to-1", "long-term-average"]]
DistNorm = Union[int, Literal["none", "sum-of-frames", "log-sum-of-frames"]]
Switch = Union[bool, int, Literal["on", "off", "yes", "no", "true", "false"]]

class AlignmentWarning(UserWarning): ...

class Alignment:
    @property
    def a_sec(self) -> FloatArray: ...
    @property
    def b_sec(self) -> FloatArray: ...
    @overload
    def map(self, times: float, reverse: bool = ...) -> float: ...
    @overload
    def map(self, times: Times, reverse: bool = ...) -> FloatArray: ...
    def to_csv(self, path: Union[str, "PathLike[str]"], reverse: bool = ...) -> None: ...
    def tempo(self) -> Tuple[FloatArray, FloatArray]: ...
    def divergence(self) -> Tuple[FloatArray, FloatArray]: ...
    @property
    def file_a(self) -> Optional[str]: ...
    @property
    def file_b(self) -> Optional[str]: ...
    @property
    def duration_a(self) -> float: ...
    @property
    def duration_b(self) -> float: ...
    @property
    def analysis_rate(self) -> int: ...
    @property
    def step(self) -> int: ...
    @property
    def parameters(self) -> dict[str, float]: ...
    @property
    def warnings(self) -> List[str]: ...
    def __len__(self) -> int: ...

def align(
    a: Samples,
    b: Samples,
    sample_rate: Union[int, Tuple[int, int]],
    *,
    refine: bool = ...,
    frame_norm: FrameNorm = ...,
    dist_norm: DistNorm = ...,
    spec_diff: Switch = ...,
    chroma: Switch = ...,
    gradient_limit: float = ...,
    zone_width: float = ...,
    diagonal_weight: float = ...,
    smooth: Switch = ...,
    serialise: Switch = ...,
    **identifiers: Any,
) -> Alignment: ...

def align_files(
    path_a: Union[str, "PathLike[str]"],
    path_b: Union[str, "PathLike[str]"],
    *,
    refine: bool = ...,
    allow_truncated: bool = ...,
    frame_norm: FrameNorm = ...,
    dist_norm: DistNorm = ...,
    spec_diff: Switch = ...,
    chroma: Switch = ...,
    gradient_limit: float = ...,
    zone_width: float = ...,
    diagonal_weight: float = ...,
    smooth: Switch = ...,
    serialise: Switch = ...,
    **identifiers: Any,
) -> Alignment: ...

def parameters() -> List[dict[str, Any]]: ...

class Follower:
    def __init__(
        self,
        reference: Samples,
        sample_rate: int,
        *,
        live_rate: Optional[int] = ...,
        keep_path: bool = ...,
        frame_norm: FrameNorm = ...,
        dist_norm: DistNorm = ...,
        spec_diff: Switch = ...,
        chroma: Switch = ...,
        gradient_limit: float = ...,
        zone_width: float = ...,
        diagonal_weight: float = ...,
        smooth: Switch = ...,
        serialise: Switch = ...,
        **identifiers: Any,
    ) -> None: ...
    def push(self, block: Samples) -> List[Tuple[float, float]]: ...
    def final(self) -> List[Tuple[float, float]]: ...
    def final_path(self) -> Tuple[FloatArray, FloatArray]: ...
    @property
    def analysis_rate(self) -> int: ...
    @property
    def hop_sec(self) -> float: ...

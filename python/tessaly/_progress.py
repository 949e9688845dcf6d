"""Optional progress bars: shown with tqdm when it is installed, silently absent when not."""

from __future__ import annotations

import importlib
from typing import Any, Protocol


class Bar(Protocol):
    def update(self, n: int) -> Any: ...
    def close(self) -> Any: ...


class _NoBar:
    def update(self, n: int) -> None:
        pass

    def close(self) -> None:
        pass


def bar(total: int, enabled: bool, description: str) -> Bar:
    """A bar counting `total` vectors when `enabled` and tqdm is importable; else one that does nothing."""
    if enabled:
        try:
            tqdm = importlib.import_module("tqdm.auto").tqdm
        except ImportError:
            return _NoBar()
        shown: Bar = tqdm(total=total, unit="vectors", desc=description)
        return shown
    return _NoBar()

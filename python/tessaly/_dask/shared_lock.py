"""A lock that lets calls which only read run side by side and a changing call run alone."""

from __future__ import annotations

import functools
import threading
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from typing import Concatenate, ParamSpec, Protocol, TypeVar


class ReadersWriterLock:
    """Readers together, a writer alone; callers wait, never fail.

    A writer that waits holds back readers that arrive after it, so a stream of searches cannot
    starve a change. Not re-entrant: a call must not take it again while it holds it.
    """

    def __init__(self) -> None:
        self._changed = threading.Condition(threading.Lock())
        self._readers = 0
        self._writing = False
        self._writers_waiting = 0

    @contextmanager
    def reading(self) -> Iterator[None]:
        with self._changed:
            while self._writing or self._writers_waiting:
                self._changed.wait()
            self._readers += 1
        try:
            yield
        finally:
            with self._changed:
                self._readers -= 1
                if not self._readers:
                    self._changed.notify_all()

    @contextmanager
    def writing(self) -> Iterator[None]:
        with self._changed:
            self._writers_waiting += 1
            while self._writing or self._readers:
                self._changed.wait()
            self._writers_waiting -= 1
            self._writing = True
        try:
            yield
        finally:
            with self._changed:
                self._writing = False
                self._changed.notify_all()


class _Locked(Protocol):
    _lock: ReadersWriterLock


_Params = ParamSpec("_Params")
_Result = TypeVar("_Result")
_Owner = TypeVar("_Owner", bound=_Locked)


def _holding(
    take: Callable[[ReadersWriterLock], AbstractContextManager[None]],
) -> Callable[
    [Callable[Concatenate[_Owner, _Params], _Result]],
    Callable[Concatenate[_Owner, _Params], _Result],
]:
    """A decorator that runs a method while it holds its object's `_lock` as `take` takes it."""

    def decorate(
        method: Callable[Concatenate[_Owner, _Params], _Result],
    ) -> Callable[Concatenate[_Owner, _Params], _Result]:
        def locked(self: _Owner, /, *args: _Params.args, **kwargs: _Params.kwargs) -> _Result:
            with take(self._lock):
                return method(self, *args, **kwargs)

        functools.update_wrapper(locked, method)
        return locked

    return decorate


# Calls that only read run side by side; calls that change the index or its save run alone.
reads = _holding(ReadersWriterLock.reading)
changes = _holding(ReadersWriterLock.writing)

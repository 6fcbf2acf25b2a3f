"""A study's results on disk, written as draws finish and resumable."""

from __future__ import annotations

import json
import math
import os
from dataclasses import fields, replace
from typing import IO, Any

from rodvolt_tools.errors import ArgumentValueError
from rodvolt_tools.tolerance.calibration import judge
from rodvolt_tools.tolerance.model import ERROR_COLUMNS
from rodvolt_tools.tolerance.study import DrawResult, Study

try:
    import fcntl
except ImportError:  # not on Windows: a study there takes no lock
    fcntl = None  # type: ignore[assignment]

# A draw's record: its columns and what each holds. "number": a finite
# float; "number?": that or null; "flag?": true, false or null.
_KINDS: dict[str, str] = {
    **dict.fromkeys(ERROR_COLUMNS, "number"),
    **{f.name: ("flag?" if f.name in ("meets", "design_met", "resolved")
                else "number?" if "None" in str(f.type) else "number")
       for f in fields(DrawResult) if f.name not in ("draw", "errors")},
}
_OPTIONAL = {"design_met", "resolved"}  # written by newer studies only


def _refusal(record: Any) -> str | None:
    """What is wrong with a draw's record, in words; None when nothing is."""
    if not isinstance(record, dict):
        return "not a draw's record"
    draw = record.get("draw")
    if "draw" not in record:
        return "the record has no key 'draw'"
    if isinstance(draw, bool) or not isinstance(draw, int) or draw < 0:
        return f"'draw' must be a whole number from 0, not {draw!r}"
    missing = [k for k in _KINDS if k not in record and k not in _OPTIONAL]
    if missing:
        return f"draw {draw} lacks {', '.join(repr(k) for k in missing)}"
    unknown = [k for k in record if k != "draw" and k not in _KINDS]
    if unknown:
        return f"draw {draw} has unknown keys {', '.join(repr(k) for k in unknown)}"
    for key, kind in _KINDS.items():
        value = record.get(key)
        if value is None and kind.endswith("?"):
            continue
        if kind.startswith("flag"):
            if not isinstance(value, bool):
                return f"draw {draw}: {key!r} must be true, false or null, not {value!r}"
        elif isinstance(value, bool) or not isinstance(value, (int, float)):
            return f"draw {draw}: {key!r} must be a number, not {value!r}"
        elif not math.isfinite(value):
            return f"draw {draw}: {key!r} must be finite, not {value!r}"
    return None


class StudyFile:
    """A study's results as JSON Lines, written as draws finish: a header
    line {"study": ...} and a line a draw. A line is written whole and
    flushed to the disk, so that Ctrl-C or a dying worker leaves a valid
    file; an unfinished last line (a machine that stopped mid-write) is
    dropped when the file is resumed."""

    handle: IO[bytes]

    def __init__(self, path: str, study: Study, resume: bool):
        self.path, self.study = path, study
        key = json.loads(json.dumps(study.key()))
        self.done: list[DrawResult] = []
        if resume:
            try:
                handle = open(path, "r+b")
            except OSError as error:
                raise ArgumentValueError(f"{path}: cannot resume it: {error.strerror or error}",
                                         ("path",)) from None
            self.handle = handle
            try:
                self._lock()
                data = handle.read()
                self.done = self._read(data, key)
                lines = data.split(b"\n")
                if lines[-1]:
                    handle.truncate(len(data) - len(lines[-1]))
                handle.seek(0, os.SEEK_END)
            except BaseException:
                handle.close()
                raise
        else:
            try:
                self.handle = open(path, "xb")
            except FileExistsError:
                raise ArgumentValueError(f"{path}: the file exists; resume continues its study, "
                                         "or choose another name", ("path", "resume")) from None
            except OSError as error:
                raise ArgumentValueError(f"{path}: {error.strerror or error}", ("path",)) from None
            self._lock()
            self._line({"study": key})

    def _lock(self) -> None:
        """Hold the file for this study alone until it closes: two studies
        resuming one file would interleave their lines and run every
        missing draw twice."""
        if fcntl is None:
            return
        try:
            fcntl.flock(self.handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            self.handle.close()
            raise ArgumentValueError(f"{self.path}: another study is writing it; wait for it "
                                     "to finish, or choose another file", ("path",)) from None

    def _read(self, data: bytes, key: dict[str, Any]) -> list[DrawResult]:
        """The draws of a file being resumed, each line checked: the header
        must be this study's, every later complete line a draw's record,
        and a draw that appears twice must say the same both times (it is
        then kept once: a draw's result depends on the study and its index
        alone)."""
        path = self.path
        complete = data.split(b"\n")[:-1]  # the unfinished last line is dropped
        try:
            header = json.loads(complete[0])["study"] if complete else None
        except (ValueError, KeyError, TypeError):
            header = None
        if not isinstance(header, dict):
            raise ArgumentValueError(f"{path}: not a tolerance study's file", ("path",))
        if header != key:
            differ = sorted(k for k in set(header) | set(key) if header.get(k) != key.get(k))
            raise ArgumentValueError(f"{path}: from a different study (it differs in "
                                     f"{', '.join(differ)}); choose another file", ("path",))
        seen: dict[int, tuple[int, Any]] = {}
        done = []
        for number, line in enumerate(complete[1:], start=2):
            try:
                record = json.loads(line)
            except ValueError as error:
                reason = getattr(error, "msg", None) or str(error)
                raise ArgumentValueError(f"{path}, line {number}: not a JSON record ({reason})",
                                         ("path",)) from None
            why = _refusal(record)
            if why is not None:
                raise ArgumentValueError(f"{path}, line {number}: {why}", ("path",))
            draw = record["draw"]
            if draw in seen:
                first, earlier = seen[draw]
                if earlier != record:
                    raise ArgumentValueError(f"{path}, line {number}: draw {draw} again, with "
                                             f"other results than on line {first}", ("path",))
                continue
            seen[draw] = (number, record)
            result = DrawResult.from_record(record)
            if "resolved" not in record:
                # Written before draws were judged on a precise R: judged
                # again from the R, error and transmission the line holds,
                # as the study's new draws are.
                meets, resolved = judge(self.study, result)
                result = replace(result, meets=meets, resolved=resolved)
            done.append(result)
        return done

    def _line(self, record: dict[str, Any]) -> None:
        self.handle.write(json.dumps(record, allow_nan=False).encode() + b"\n")
        self.handle.flush()
        os.fsync(self.handle.fileno())

    def add(self, result: DrawResult) -> None:
        self._line(result.record())

    def close(self) -> None:
        self.handle.close()

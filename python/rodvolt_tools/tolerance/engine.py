"""Where the draws run: on this machine, or on a Dask cluster."""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import logging
import math
import operator
import os
import signal
import socket
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from rodvolt_tools.errors import ArgumentTypeError, ArgumentValueError, real
from rodvolt_tools.tolerance.calibration import run_draw
from rodvolt_tools.tolerance.study import DrawResult, Study

# How long to wait for a scheduler to answer, in seconds. Dask's own wait is
# 30 s, and an address that answers but is not a scheduler can hold it for
# minutes: a study asks once, briefly, and says why it gave up.
DEFAULT_DASK_TIMEOUT_S = 10.0
MAX_DASK_TIMEOUT_S = 3600.0


class SchedulerUnreachable(RuntimeError):
    """No Dask scheduler answered at the address: a run that cannot start,
    not a bad argument (the address may be right and the cluster down)."""

    def __init__(self, address: str, reason: str):
        super().__init__(f"cannot reach a Dask scheduler at {address}: {reason}")
        self.address, self.reason = address, reason


def run_batch(study: Study, draws: Sequence[int], threads: int = 0) -> list[dict[str, Any]]:
    """Draws as records."""
    return [run_draw(study, d, threads).record() for d in draws]


def _draw_record(study: Study, draw: int) -> dict[str, Any]:
    # One task of a Dask cluster: one draw, so each is written as it finishes.
    return run_draw(study, draw, 0).record()


def run(study: Study, draws: Iterable[int], *, threads: int = 0,
        on_draw: Callable[[DrawResult], None] | None = None) -> list[DrawResult]:
    """The draws on this machine, one after another, each on every core."""
    draws = _check_draws(list(draws))
    results = []
    for d in draws:
        result = run_draw(study, d, threads)
        results.append(result)
        if on_draw is not None:
            on_draw(result)
    return results


def check_timeout(timeout: object) -> float:
    """A connection timeout in seconds: finite, positive, at most an hour."""
    seconds = real("timeout", timeout)
    if not (math.isfinite(seconds) and 0.0 < seconds <= MAX_DASK_TIMEOUT_S):
        raise ArgumentValueError(f"timeout must be a number of seconds above 0 and at most "
                                 f"{MAX_DASK_TIMEOUT_S:g}", ("timeout",))
    return seconds


def _reason(error: BaseException) -> str:
    # An address Dask could not parse, in Dask's words, on one line.
    return " ".join(str(error).split()) or type(error).__name__


# Dask's transports that reach a scheduler on another process or machine.
SCHEMES = ("tcp", "tls", "ws", "wss")


def _check_socket(address: str, timeout: float) -> None:
    # Over TCP, a refused port or an unknown host is known at once, and
    # said so; Dask's connect retries either until its timeout and then
    # says only that it timed out.
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
    except (ValueError, TypeError) as error:
        raise SchedulerUnreachable(address, _reason(error)) from None
    if scheme not in SCHEMES:
        raise SchedulerUnreachable(address, f"a study reaches a scheduler over "
                                            f"{', '.join(SCHEMES)}, not {scheme}")
    try:
        host, port = parse_host_port(location)
        port = int(port)
    except (ValueError, TypeError) as error:
        text = str(error)
        if "invalid literal" in text:
            text = f"the port {location.rpartition(':')[2]!r} is not a number"
        raise SchedulerUnreachable(address, _reason(ValueError(text))) from None
    if not 0 < port < 65536:
        raise SchedulerUnreachable(address, f"port {port} is not between 1 and 65535")
    try:
        with socket.create_connection((host, port), timeout=timeout):
            pass
    except socket.gaierror as error:
        raise SchedulerUnreachable(address, f"unknown host {host} ({error.strerror})") from None
    except UnicodeError:
        raise SchedulerUnreachable(address, "the host is not a valid name") from None
    except TimeoutError:
        raise SchedulerUnreachable(address, f"no answer within {timeout:g} s") from None
    except OSError as error:
        raise SchedulerUnreachable(address, (error.strerror or str(error)).lower()) from None


def check_scheduler(address: str, timeout: float) -> None:
    """Raise SchedulerUnreachable unless a Dask scheduler answers at
    `address` within `timeout` seconds: connect, and ask who it is."""
    from distributed.comm.addressing import parse_address
    from distributed.comm.registry import get_backend

    _check_socket(address, timeout)

    async def identity() -> Any:
        # Dask's connect() without its retries, and holding the comm, so
        # that a peer that never answers the handshake leaves no comm open
        # when the wait is given up.
        scheme, location = parse_address(address)
        connector = get_backend(scheme).get_connector()  # type: ignore[no-untyped-call]
        comm = await connector.connect(location, deserialize=True)
        try:
            local = comm.handshake_info()
            await comm.write(local)
            remote = await comm.read()
            comm.handshake_options = comm.handshake_configuration(local, remote)
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    try:
        reply = asyncio.run(asyncio.wait_for(identity(), timeout))
    except TimeoutError:
        # Over TCP the port took the connection: something else listens there.
        raise SchedulerUnreachable(address, "it takes the connection but gives no "
                                            f"scheduler's answer within {timeout:g} s") from None
    except OSError:  # Dask's CommClosedError among them
        raise SchedulerUnreachable(
            address, "it closed the connection without a scheduler's answer") from None
    except Exception:  # frames of another protocol, read as Dask's: whatever they raise
        raise SchedulerUnreachable(address, "it answers, but not in Dask's protocol") from None
    if not (isinstance(reply, dict) and reply.get("type") == "Scheduler"):
        raise SchedulerUnreachable(address, "it answers, but is not a scheduler")


@contextmanager
def _quiet_dask() -> Iterator[None]:
    """Dask's logs and warnings off the user's terminal: its notes about
    closing comms, cancelled tasks and a busy dashboard port are noise to a
    study, which reports its own errors. A local cluster's workers read
    their logging from the environment when they start."""
    # Dask's config gives its child loggers (distributed.client, ...) levels
    # of their own: each one is lowered, not the parent alone.
    names = {"distributed", "tornado", "bokeh"} | {
        name for name in logging.Logger.manager.loggerDict
        if name.startswith(("distributed.", "tornado."))}
    loggers = [logging.getLogger(name) for name in sorted(names)]
    levels = [lg.level for lg in loggers]
    env = {"DASK_LOGGING__DISTRIBUTED": "critical", "DASK_LOGGING__TORNADO": "critical"}
    saved = {k: os.environ.get(k) for k in env}
    for lg in loggers:
        lg.setLevel(logging.CRITICAL + 1)
    os.environ.update(env)
    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", module="distributed")
            yield
    finally:
        for lg, level in zip(loggers, levels, strict=True):
            lg.setLevel(level)
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def run_dask(study: Study, draws: Sequence[int], address: str, *,
             timeout: float = DEFAULT_DASK_TIMEOUT_S,
             on_draw: Callable[[DrawResult], None] | None = None) -> list[DrawResult]:
    """The draws on a Dask distributed cluster (``address``, or ``"local"``
    for a LocalCluster of two workers on this machine), one task a draw,
    each handed to `on_draw` as it finishes. A scheduler that does not
    answer within `timeout` seconds raises SchedulerUnreachable. Needs the
    ``cluster`` extra."""
    timeout = check_timeout(timeout)
    if not isinstance(address, str):
        raise ArgumentTypeError(f"address must be a string, not {type(address).__name__}",
                                ("address",))
    if not address.strip():
        raise ArgumentValueError("address must be a scheduler's address or 'local'",
                                 ("address",))
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError as error:
        raise RuntimeError("run_dask needs Dask distributed: pip install "
                           "'rodvolt[cluster]'") from error
    draws = _check_draws(draws)
    with _quiet_dask():
        cluster = None
        if address == "local":
            cluster = _local_cluster(LocalCluster)
        else:
            check_scheduler(address, timeout)
        client = None
        futures: list[Any] = []
        results: list[DrawResult] = []
        try:
            client = Client(cluster if cluster is not None else address,  # type: ignore[no-untyped-call]
                            timeout=timeout)
            futures = [client.submit(_draw_record, study, d, pure=False) for d in draws]
            for future in as_completed(futures):  # type: ignore[no-untyped-call]
                try:
                    record = future.result()
                except (OSError, asyncio.CancelledError, concurrent.futures.CancelledError):
                    # The scheduler went away (a draw's own errors are
                    # neither): the draws so far stand.
                    raise RuntimeError(
                        f"the Dask scheduler at {address} went away after {len(results)} of "
                        f"{len(draws)} draws; resuming the study's file continues it") from None
                result = DrawResult.from_record(record)
                results.append(result)
                if on_draw is not None:
                    on_draw(result)
            return results
        finally:
            _shut_down(client, cluster, futures)


def _check_draws(draws: Sequence[int]) -> list[int]:
    try:
        out = [operator.index(d) for d in draws]
    except TypeError:
        raise ArgumentTypeError("draws must be integers", ("draws",)) from None
    if any(d < 0 for d in out):
        raise ArgumentValueError("draws must not be negative", ("draws",))
    return out


def _local_cluster(local_cluster: Any) -> Any:
    """Two worker processes here. They start with Ctrl-C ignored: a
    terminal's SIGINT reaches the whole process group, and workers that
    took it would each print their own tracebacks while the study stops."""
    import threading

    main = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if main else None
    try:
        # Dask's own API is untyped.
        return local_cluster(n_workers=2, threads_per_worker=1, processes=True,
                             dashboard_address=None)
    finally:
        if main:
            signal.signal(signal.SIGINT, previous)


def _shut_down(client: Any, cluster: Any, futures: list[Any]) -> None:
    # On Ctrl-C as on an error: a remote cluster is told to drop the
    # study's remaining draws, and a local one's workers, busy in a draw
    # that would run on for seconds, are killed rather than waited for.
    if client is not None:
        try:
            if futures and cluster is None:
                client.cancel(futures, asynchronous=False)
        except Exception:  # a scheduler that went away: nothing to cancel
            pass
        client.close(timeout=2)
    if cluster is not None:
        for worker in list(getattr(cluster, "workers", {}).values()):
            pid = getattr(getattr(getattr(worker, "process", None), "process", None), "pid", None)
            if pid is not None:
                with contextlib.suppress(OSError):  # already gone
                    os.kill(pid, signal.SIGKILL)
        cluster.close(timeout=2)

"""``rodvolt serve``: the filter on one interactive page, served locally.

The page has no login: it binds the loopback address unless --host says
otherwise, and then says so. Panel serves its own JavaScript and CSS (its
resources in server mode), so the page works without a network."""

from __future__ import annotations

import argparse
import ipaddress
import os
import signal
import socket
import threading
from typing import Any, TextIO

from rodvolt_tools.cli.checks import CommandError

LOOPBACK = ("127.0.0.1", "localhost", "::1")
DEFAULT_PORT = 5006

# The largest websocket message the server takes: room for an upload
# several times the page's cap, base64-encoded (4/3) with its framing.
WEBSOCKET_MESSAGE_BYTES = 64 * 1024 * 1024


def port_number(text: str) -> int:
    """--port: an integer from 1 to 65535, said in one line otherwise."""
    try:
        port = int(text, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be an integer from 1 to 65535, not {text!r}") from None
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"must be an integer from 1 to 65535, not {port}")
    return port


def host_address(text: str) -> str:
    """--host: an IP address or a host name, not empty and without spaces."""
    if not text or any(c.isspace() for c in text) or len(text) > 253:
        raise argparse.ArgumentTypeError(f"must be an address or a host name, not {text!r}")
    return text


def add_parser(commands: Any) -> argparse.ArgumentParser:
    """The subcommand, on the command's subparsers."""
    sub = commands.add_parser(
        "serve", help="the filter on one interactive page, served on this machine",
        description="the filter on one interactive page: operating point and stability "
                    "diagram in any zone and waveform, simulated peak, design and reach, "
                    "calibration from uploaded scans; each view gives its command line and "
                    "exports",
        epilog="The page has no login: anyone who reaches the address can use it.")
    sub.set_defaults(run=run_serve)
    sub.add_argument("--filter", metavar="FILE",
                     help="a filter profile (TOML, see 'rodvolt filter init') that fills the "
                          "page's inputs")
    sub.add_argument("--port", type=port_number, default=DEFAULT_PORT, metavar="N",
                     help="the port to listen on (default %(default)s)")
    sub.add_argument("--host", type=host_address, default="127.0.0.1", metavar="ADDR",
                     help="the address to listen on (%(default)s, this machine only, unless given)")
    sub.add_argument("--no-browser", action="store_true", help="do not open a browser")
    assert isinstance(sub, argparse.ArgumentParser)
    return sub


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def page_inputs(filter_path: str | None) -> tuple[Any, Any, str]:
    """The page's first inputs: the defaults, with a profile's values; and
    what the page says of the profile's values it has no field for."""
    from rodvolt_tools.profile import option_values
    from rodvolt_tools.serve import model

    point, peak = model.PointInputs(), model.PeakInputs()
    if filter_path is None:
        return point, peak, ""
    values = {dest: v.value for dest, v in option_values(filter_path).items()}
    point, peak = model.from_profile(values, point, peak)
    unused = model.unused_profile_values(values)
    notice = (f"{filter_path}: the page does not use {', '.join(unused)}; "
              f"'rodvolt peak --filter {filter_path}' does" if unused else "")
    return point, peak, notice


def run_serve(args: argparse.Namespace, out: TextIO) -> None:
    try:
        import panel as pn
    except ImportError:
        raise CommandError("the page needs Panel: pip install 'rodvolt[serve]'") from None
    from rodvolt_tools.serve.app import make_page

    point, peak, notice = page_inputs(args.filter)
    if not _is_loopback(args.host):
        args.err.write(f"rodvolt: warning: the page has no login: anyone who reaches "
                       f"{args.host}:{args.port} can use it\n")
    # Refuse a port in use in one line, before Panel starts.
    try:
        with socket.create_server((args.host, args.port), reuse_port=False):
            pass
    except OSError as error:
        raise CommandError(f"cannot listen on {args.host}:{args.port}: "
                           f"{error.strerror or error}") from None
    address = f"http://{'localhost' if args.host == '127.0.0.1' else args.host}:{args.port}/"
    args.err.write(f"rodvolt: serving the page at {address} (Ctrl-C stops)\n")
    args.err.flush()
    pn.extension()
    pages = {"": lambda: make_page(point, peak, notice)}
    server = pn.serve(  # type: ignore[no-untyped-call]
        pages, port=args.port, address=args.host,
        websocket_origin=[f"{args.host}:{args.port}", f"localhost:{args.port}"],
        show=not args.no_browser, title="rodvolt", threaded=False, start=False,
        print_url=False, verbose=False,
        # An upload reaches the server base64-encoded in one websocket
        # message; over Bokeh's 20 MiB default the connection drops before
        # the page can refuse the file. This room lets an upload of up to
        # about 45 MB arrive and be refused in one line.
        websocket_max_message_size=WEBSOCKET_MESSAGE_BYTES)
    stopped = threading.Event()

    def stop(*_: object) -> None:
        # From the signal handler: let the loop finish its step, then stop.
        stopped.set()
        server.io_loop.asyncio_loop.call_soon_threadsafe(server.io_loop.stop)

    previous = signal.signal(signal.SIGINT, stop)
    try:
        server.start()
        server.io_loop.start()
    finally:
        signal.signal(signal.SIGINT, previous)
    if stopped.is_set():
        server.stop()
        # A peak may still be running on its thread and the library's
        # workers; the page holds nothing to save, so the process ends here
        # rather than wait for them or tear the interpreter down under them,
        # with the status Ctrl-C gives any other command.
        args.err.write("\n")
        args.err.flush()
        out.flush()
        os._exit(130)

__all__ = ["add_parser", "host_address", "port_number", "run_serve"]

"""Running the rodvolt command in-process, for the tests."""

import contextlib
import io

from rodvolt_tools.cli import main


def run(*argv):
    """(exit status, standard output, standard error) of rodvolt ARGV; a
    usage error that argparse exits with counts as its status."""
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stderr(err):
        try:
            status = main(list(argv), out, err)
        except SystemExit as exit_:
            status = exit_.code
    return status, out.getvalue(), err.getvalue()

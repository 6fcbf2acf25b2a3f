"""Child processes that the interrupt tests signal."""

import signal


def sigint_default() -> None:
    """For Popen(preexec_fn=...): SIGINT back to its default in the child. A
    shell that runs the tests in the background (as `cmd &` does without job
    control) starts them with SIGINT ignored, which the children would
    inherit, and a Python started with SIGINT ignored never raises
    KeyboardInterrupt: the tests would then see no Ctrl-C at all."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)

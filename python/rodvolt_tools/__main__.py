from rodvolt_tools.cli import entry_point

entry_point()

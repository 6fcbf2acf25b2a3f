from rodvolt_cli import entry_point

entry_point()

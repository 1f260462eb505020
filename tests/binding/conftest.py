def pytest_terminal_summary(terminalreporter, exitstatus, config):
    """The argument fuzz's figures: its size and its slowest calls."""
    lines = getattr(config, "zembra_fuzz_summary", None)
    if lines:
        terminalreporter.write_sep("-", "argument fuzz")
        for line in lines:
            terminalreporter.write_line(line)

"""What tests of child processes ask of a pid."""


def runs_script(pid, marker):
    """A running (not zombie) process whose command line holds `marker` (bytes): guards against
    pid reuse when a test looks for children it only knows by pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read()
    except OSError:
        return False
    return state != "Z" and marker in cmd

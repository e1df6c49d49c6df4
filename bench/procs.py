"""What the benchmark scripts share for the processes they start: this script as a child
subreaper, its children, a program file's identity, and waits that end by a deadline.

Every process is ended by its own id; nothing here looks for processes by name."""

import ctypes
import os
import signal
import time

PR_SET_CHILD_SUBREAPER = 36


def make_subreaper():
    """Makes orphaned descendants this process's children, so that it can reap them."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def own_children():
    me = os.getpid()
    try:
        with open(f"/proc/{me}/task/{me}/children", "rb") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def program_id(path):
    st = os.stat(path)
    return (st.st_dev, st.st_ino)


def nap():
    time.sleep(0.001)


def reap(pid, timeout_s, pause=nap):
    """Waits for a child of this process; returns its wait status, or None when not ended.

    pause runs between two looks."""
    end = time.monotonic() + timeout_s
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got == pid:
            return status
        if time.monotonic() > end:
            return None
        pause()


def kill_and_reap(pid, timeout_s, pause=nap):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    reap(pid, timeout_s, pause)

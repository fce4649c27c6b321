"""A browser profile's removal once nothing writes into it: Chromium's crash handler runs in a
session of its own and outlives the browser for a moment, writing into the profile it names."""

import os
import shutil
import signal
import time


def _naming(text):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def remove_profile(profile, timeout=5):
    """Waits for the processes naming the profile to end (killed after `timeout` s), then removes it."""
    deadline = time.monotonic() + timeout
    while _naming(profile) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in _naming(profile):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(profile, ignore_errors=True)

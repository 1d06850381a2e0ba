#!/usr/bin/python3
"""Runs a command and appends its write traffic to a file.

usage: proc_io.py OUT -- CMD [ARG...]

Appends one line "wchar write_bytes" to OUT: the bytes the command passed to
write calls (page cache included) and the bytes it caused to be written to
storage, read from /proc/PID/io after the command exits and before it is
reaped. Exits with the command's status.
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: proc_io.py OUT -- CMD [ARG...]")
    out = sys.argv[1]
    proc = subprocess.Popen(sys.argv[3:])
    # Wait without reaping: the exited process keeps its I/O counters.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    fields = {}
    with open(f"/proc/{proc.pid}/io") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key.strip()] = int(value)
    status = proc.wait()
    with open(out, "a") as f:
        f.write(f"{fields['wchar']} {fields['write_bytes']}\n")
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()

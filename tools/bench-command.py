#!/usr/bin/python3
"""Runs a command several times and prints its best wall-clock and
processor times and its peak resident memory, as a yardstick for the
benchmarks: "wall-seconds cpu-seconds peak-KiB".

Times come from the kernel's accounting of the child (microseconds), not
from a clock read around it, and the output goes to the file given.

usage: bench-command.py RUNS OUTPUT COMMAND [ARG...]
"""
import os
import resource
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: bench-command.py RUNS OUTPUT COMMAND [ARG...]")
    runs, output, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    best_wall = best_cpu = None
    peak = 0
    for _ in range(runs):
        with open(output, "wb") as out:
            start = time.perf_counter()
            child = subprocess.Popen(command, stdout=out)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{command[0]} failed")
        cpu = usage.ru_utime + usage.ru_stime
        best_wall = wall if best_wall is None else min(best_wall, wall)
        best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
        peak = max(peak, usage.ru_maxrss)
    print(f"{best_wall:.4f} {best_cpu:.4f} {peak}")


if __name__ == "__main__":
    main()

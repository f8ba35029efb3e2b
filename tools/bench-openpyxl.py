#!/usr/bin/python3
"""Times Debian's openpyxl reading a workbook's first sheet in read-only mode,
every row and every cell, as a yardstick for our own reader.

Prints one line: seconds rows cells cpu-seconds (the best of three runs,
wall-clock and processor time).
"""
import sys
import time

import openpyxl


def read_all(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    rows = cells = 0
    for row in wb.worksheets[0].iter_rows(values_only=True):
        rows += 1
        cells += sum(1 for _ in row)
    wb.close()
    return rows, cells


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench-openpyxl.py FILE.xlsx")
    best = best_cpu = None
    for _ in range(3):
        start, start_cpu = time.perf_counter(), time.process_time()
        rows, cells = read_all(sys.argv[1])
        took, took_cpu = time.perf_counter() - start, time.process_time() - start_cpu
        best = took if best is None else min(best, took)
        best_cpu = took_cpu if best_cpu is None else min(best_cpu, took_cpu)
    print(f"{best:.6f} {rows} {cells} {best_cpu:.6f}")


if __name__ == "__main__":
    main()

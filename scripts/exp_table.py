#!/usr/bin/env python3
"""Prints the rows of the table in src/primitives/exp_data.h.

Row j holds H_j, 2^(j/128) rounded to the nearest double, and tail_j, the
relative rounding error (2^(j/128) - H_j) / H_j rounded to the nearest
double, both from 80-digit decimal arithmetic (Python's float() of a Decimal
rounds correctly).
"""
from decimal import Decimal, getcontext

getcontext().prec = 80
LN2 = Decimal(2).ln()
N = 128

for j in range(0, N, 2):
    cells = []
    for i in (j, j + 1):
        exact = (Decimal(i) / N * LN2).exp()
        h = float(exact)
        tail = float((exact - Decimal(h)) / Decimal(h))
        cells.append("{%s, %s}" % (h.hex(), tail.hex()))
    print("    " + ", ".join(cells) + ",")

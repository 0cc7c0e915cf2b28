"""Exact inverse of a 4x4 integer matrix (row-major argv) with fractions;
prints the 16 entries as decimals, or "singular"."""
import sys
from fractions import Fraction

m = [[Fraction(int(sys.argv[1 + 4 * r + c])) for c in range(4)] + [Fraction(int(r == c)) for c in range(4)]
     for r in range(4)]
for col in range(4):
    pivot = next((r for r in range(col, 4) if m[r][col] != 0), None)
    if pivot is None:
        print("singular")
        sys.exit(0)
    m[col], m[pivot] = m[pivot], m[col]
    p = m[col][col]
    m[col] = [v / p for v in m[col]]
    for r in range(4):
        if r != col and m[r][col] != 0:
            f = m[r][col]
            m[r] = [a - f * b for a, b in zip(m[r], m[col])]
print(" ".join(repr(float(m[r][4 + c])) for r in range(4) for c in range(4)))

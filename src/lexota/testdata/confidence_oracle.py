#!/usr/bin/env python3
"""Independent reference for the detector's confidence values.

Reads cases from the file named on the command line, in lines of
tab-separated fields:
    case <name>
    lang <language number>            (one per candidate, in order)
    model <language> <length> <ngram> <probability>
    text <text of lower-case ASCII words>
    end
and prints "<name>\t<language>\t<repr of the value>" per candidate. Only the
n-gram stage is modelled (the fixture texts never reach the rule stage or
the filter), with the decimal module for the exact parts.
"""
import math
import re
import sys
from decimal import Decimal, ROUND_HALF_UP, getcontext, localcontext

# Enough digits for exact powers and sums (25,000 digits and more).
getcontext().prec = 60000


def distinct_ngrams(words, n):
    seen, out = set(), []
    for w in words:
        for i in range(len(w) - n + 1):
            g = w[i:i + n]
            if g not in seen:
                seen.add(g)
                out.append(g)
    return out


def exp_to_25_places(y):
    x = -Decimal(repr(y))
    if x == 0:
        return Decimal(1)
    with localcontext() as ctx:
        # Terms up to e^60 with 26 places need far fewer digits.
        ctx.prec = 200
        return _series_inverse(x)


def _series_inverse(x):
    total = Decimal(0)
    k = 0
    while True:
        term = (x ** k / math.factorial(k)).quantize(Decimal("1e-26"), rounding=ROUND_HALF_UP)
        if term < Decimal("1e-26"):
            break
        total += term
        k += 1
    q = (Decimal(1) / total).quantize(Decimal("1e-26"), rounding=ROUND_HALF_UP)
    return q.quantize(Decimal("1e-25"), rounding=ROUND_HALF_UP)


def exponential(s):
    e = math.exp(s)
    if e > 0:
        return Decimal(repr(e))
    return exp_to_25_places(s / 1000) ** 1000


def solve(langs, models, text):
    words = re.findall(r"[a-z]+", text)
    values = {l: 0.0 for l in langs}
    count = sum(len(w) for w in words)
    lengths = [3] if count >= 120 else [1, 2, 3, 4, 5]
    tables, counts = [], None
    for n in lengths:
        grams = distinct_ngrams(words, n)
        table = {}
        for l in langs:
            s = 0.0
            for g in grams:
                for k in range(n, 0, -1):
                    p = models.get((l, k), {}).get(g[:k], 0.0)
                    if p > 0:
                        s += math.log(p)
                        break
            if s != 0:
                table[l] = s
        tables.append(table)
        if n == 1:
            counts = {}
            for l in (list(table) if table else langs):
                c = sum(1 for g in grams if models.get((l, 1), {}).get(g, 0.0) > 0)
                if c > 0:
                    counts[l] = c
    combined = {}
    for l in langs:
        s = 0.0
        for table in tables:
            if l in table:
                s += table[l]
        if counts is not None and l in counts:
            s /= counts[l]
        if s != 0:
            combined[l] = exponential(s)
    if not combined:
        return values
    total = sum(combined.values())
    if total != 0:
        for l, e in combined.items():
            values[l] = float((e / total).quantize(Decimal("1e-16"), rounding=ROUND_HALF_UP))
        return values
    for table in tables:
        if table:
            best = max(table.items(), key=lambda kv: (kv[1], -kv[0]))
            values[best[0]] = 1.0
            break
    return values


def main():
    name, langs, models, text = None, [], {}, ""
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "case":
                name, langs, models, text = parts[1], [], {}, ""
            elif parts[0] == "lang":
                langs.append(int(parts[1]))
            elif parts[0] == "model":
                models.setdefault((int(parts[1]), int(parts[2])), {})[parts[3]] = float(parts[4])
            elif parts[0] == "text":
                text = parts[1]
            elif parts[0] == "end":
                for l, v in solve(langs, models, text).items():
                    print(f"{name}\t{l}\t{v!r}")


if __name__ == "__main__":
    main()

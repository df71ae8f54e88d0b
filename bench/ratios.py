#!/usr/bin/env python3
"""Prints one table of ratios from Google Benchmark JSON files.

Host-side tool of scripts/bench. Absolute times on shared machines are noise,
so only ratios of medians taken in the same run are shown: ours / each peer
and ours / memcpy, as times (below 1 ours is faster). A ratio that misses
its target by less than the spread of the repetitions (the sum of the two
coefficients of variation) is marked "within noise". Benchmark names are
<path>/<case>/<implementation>/<parameters...>; "tavik" is ours, "memcpy" the
limit, anything else a peer. A benchmark with a "sim_ms_per_wall_ms" counter
(the machine) is no ratio against another: its median is shown as it is,
with whether the machine runs faster than real time (above 1).
"""
import json
import signal
import sys
from collections import defaultdict

OURS = "tavik"
LIMIT = "memcpy"

# Targets, as ratios of times: our ring no slower than the fastest peer and
# at least 0.7 of memcpy's speed; the engine path at most 3x memcpy.
TARGETS = {
    "rings": {"best": 1.0, LIMIT: 1 / 0.7},
    "engine": {LIMIT: 3.0},
}


RATE = "sim_ms_per_wall_ms"


def medians(paths):
    """(path, case, params) -> {implementation: median time in ns}, the
    coefficients of variation of the repetitions, and the rates with their
    coefficients of variation."""
    times = defaultdict(dict)
    spreads = defaultdict(dict)
    rates = {}
    rate_spreads = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"ratios: skipping {path}: {e}", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            aggregate = b.get("aggregate_name") if b.get("run_type") == "aggregate" else None
            if aggregate not in (None, "median", "cv"):
                continue
            if b.get("error_occurred"):
                print(f"ratios: {b['name']}: {b.get('error_message')}", file=sys.stderr)
                continue
            parts = [p for p in b.get("run_name", b["name"]).split("/")
                     if p != "real_time" and not p.startswith(("threads:", "repeats:"))]
            if len(parts) < 3:
                continue
            key = (parts[0], parts[1], "/".join(parts[3:]))
            if RATE in b:
                (rate_spreads if aggregate == "cv" else rates)[key] = b[RATE]
                continue
            if aggregate == "cv":
                spreads[key][parts[2]] = b["real_time"]
                continue
            times[key][parts[2]] = b["real_time"] * scale[b.get("time_unit", "ns")]
    return times, spreads, rates, rate_spreads


def verdict(ratio, limit, noise):
    if ratio <= limit:
        return "met"
    if ratio <= limit * (1 + noise):
        return "within noise"
    return "NOT met"


def numeric(params):
    return [int(x) if x.isdigit() else 0 for x in params.split("/")]


def print_table(title, header, rows):
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print()
    print(title)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())


def print_rates(rates, rate_spreads):
    """Simulated time per wall-clock time, one table per path and case."""
    groups = defaultdict(list)
    for key in sorted(rates, key=lambda k: (k[0], k[1], numeric(k[2]))):
        groups[(key[0], key[1])].append(key)
    print()
    print("Simulated milliseconds per wall-clock millisecond (median; above 1 is faster than real time)")
    for (path, case), keys in groups.items():
        rows = []
        for key in keys:
            rate = rates[key]
            cv = rate_spreads.get(key, 0)
            if rate > 1:
                faster = "yes"
            elif rate * (1 + cv) > 1:
                faster = "within noise"
            else:
                faster = "NO"
            rows.append([key[2], f"{rate:.1f}", f"{100 * cv:.0f}%", faster])
        print_table(f"{path} / {case}", ["params", "sim ms / wall ms", "spread", "faster than real time"], rows)


def main(paths):
    times, spreads, rates, rate_spreads = medians(paths)
    if not times and not rates:
        print("ratios: no benchmark results", file=sys.stderr)
        return 1

    # Rings first, then the engine, then anything else; cases and
    # parameters in numeric order.
    order = {"rings": 0, "engine": 1}
    groups = defaultdict(list)
    for key in sorted(times, key=lambda k: (order.get(k[0], 2), k[0], k[1], numeric(k[2]))):
        groups[(key[0], key[1])].append(key)

    if groups:
        print("Ratios of median times from one run (time ours / time other: below 1 ours is faster)")
    for (path, case), keys in groups.items():
        peers = sorted({impl for k in keys for impl in times[k]} - {OURS, LIMIT})
        targets = TARGETS.get(path, {})
        header = ["params"] + [f"ours/{p}" for p in peers]
        if peers:
            header.append("ours/fastest peer")
        header.append("ours/memcpy")
        header.append("target")
        rows = []
        for key in keys:
            t = times[key]
            cv = spreads[key]
            if OURS not in t:
                continue
            row = [key[2]]
            notes = []
            for p in peers:
                row.append(f"{t[OURS] / t[p]:.2f}" if p in t else "-")
            if peers:
                present = [p for p in peers if p in t]
                if present:
                    fastest = min(present, key=lambda p: t[p])
                    best = t[OURS] / t[fastest]
                    row.append(f"{best:.2f}")
                    if "best" in targets:
                        noise = cv.get(OURS, 0) + cv.get(fastest, 0)
                        notes.append(f"peer {verdict(best, targets['best'], noise)}")
                else:
                    row.append("-")
            if LIMIT in t:
                limit = t[OURS] / t[LIMIT]
                row.append(f"{limit:.2f}")
                if LIMIT in targets:
                    noise = cv.get(OURS, 0) + cv.get(LIMIT, 0)
                    notes.append(f"memcpy <= {targets[LIMIT]:.2f} {verdict(limit, targets[LIMIT], noise)}")
            else:
                row.append("-")
            row.append(", ".join(notes) if notes else "")
            rows.append(row)
        if rows:
            print_table(f"{path} / {case}", header, rows)

    if rates:
        print_rates(rates, rate_spreads)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    sys.exit(main(sys.argv[1:]))

"""Months of monitoring on an accelerated clock: the real window against the stand-in in rules mode.

Runs tests/month_sim.py's simulation (notes, cancellations, outages, a block, restarts, presses of
"ATUALIZAR NOTAS") for a simulated year by default and prints its figures: what was issued and listed,
the queries and requests, failures and what was kept of them, the 656 answers and rule violations
(both should be the one injected block and none), the desktop's faults, the time taken and the memory at the end.
Usage: python bench/bench_month.py [--days 365] [--seed 2027]
"""
import argparse
import os
import pathlib
import sys
import tempfile

TOP = pathlib.Path(__file__).resolve().parent.parent
os.environ.setdefault("LOCALAPPDATA", tempfile.mkdtemp(prefix="corvidel-bench-"))
sys.path[:0] = [str(TOP / "package"), str(TOP / "tests")]

import month_sim  # noqa: E402


def _status_mb(field: str) -> float:
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_mb() -> float:
    """The process's resident memory now, in MB."""
    return _status_mb("VmRSS")


def peak_mb() -> float:
    """The most resident memory the process had, in MB."""
    return _status_mb("VmHWM")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--days", type=int, default=365)
    ap.add_argument("--seed", type=int, default=2027)
    args = ap.parse_args()
    patches = month_sim.Patches()
    with tempfile.TemporaryDirectory(prefix="corvidel-month-") as folder:
        try:
            r = month_sim.simulate(patches, os.path.join(folder, "Nimbrela"), days=args.days, seed=args.seed)
        finally:
            patches.undo()
    print(f"simulated days: {r.days} (seed {args.seed}), run time {r.seconds:.1f} s "
          f"({r.seconds / max(r.days, 1):.2f} s per simulated day)")
    print(f"notes issued: {r.issued} authorised ({r.summaries_first} first as summaries, {r.cancelled} cancelled), "
          f"{r.denied} denied; full documents on disk: {r.full_documents}")
    print(f"queries by NSU started: {r.queries}; requests seen by the stand-in: {r.requests}")
    print(f"outages injected: {r.outages}; failed queries: {r.failures} (pages kept from {r.kept_partial})")
    print(f"restarts: {r.restarts}; presses of ATUALIZAR NOTAS: {r.presses} ({r.presses_refused} inside a wait, "
          "nothing sent)")
    print(f"answers 656: {r.answered_656} for {r.blocks_injected} block(s) injected; rule violations: "
          f"{len(r.violations)}")
    print(f"desktop faults injected: {r.faults or 'none'}; NSUs listed to recover: {r.recovered_nsus}, "
          f"fetched one by one: {r.requests.get('consnsu', 0)}")
    if r.arrivals:
        ordered = sorted(r.arrivals)

        def pct(q: float) -> float:
            return ordered[min(len(ordered) - 1, int(q * len(ordered)))]

        print(f"minutes from a note's issue to its listing ({len(ordered)} notes): mean {sum(ordered) / len(ordered):.1f}, "
              f"median {pct(0.5):.1f}, 90th percentile {pct(0.9):.1f}, max {ordered[-1]:.1f}")
    print(f"memory at the end: RSS {rss_mb():.1f} MB (peak {peak_mb():.1f} MB)")
    print("problems: " + ("none" if not r.problems else "; ".join(r.problems[:10])))
    return 0 if not r.problems else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Fault-injection sweeps over whole boots on simfw.

usage: sweep.py [--build HOST_BUILD] [--stride N] [--kinds KIND,...] [--jobs N] [--until SECONDS] [SCENARIO ...]
(default scenario: kernel-cache-sim, the plain boot into the kernel; default stride: $VELMAR_SWEEP_STRIDE or 1)

The scenario is staged and booted once without faults; that boot's report says how many allocations (pages and
pool), device reads and variable reads and writes it made. Then, for each kind and every N (every stride-th),
the same machine boots with call N of that kind failing. A run may end in the kernel, in the failure exit
(Exit with EFI_ABORTED) with no tracked allocation left, or in a reset; a crash, a hang, the virtual time limit,
a harness error, a firmware misuse or tracked memory left behind is a finding. Prints the counts per kind and
each finding; exits 1 when there is one.

--until SECONDS fails only the calls the boot makes before that virtual time: for an encrypted boot whose typing
starts then, the login window's creation. A boot that unlocked at the console prompt instead of the window is
counted as "prompt" (a window that cannot be built must lead there, or to the failure exit, never to a window
that takes keys and never ends, which shows as a hang or the time limit).
"""
import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCENARIOS = os.path.join(ROOT, "tests", "scenarios")
KINDS = {"AllocatePages": "AllocatePages", "AllocatePool": "AllocatePool", "Read": "DeviceReads",
         "GetVariable": "GetVariable", "SetVariable": "SetVariable"}
WALL_LIMIT_S = 60
EFI_ABORTED = (1 << 63) | 21
PROMPT = "The login window cannot be shown. Unlock the disk here."


def simfw_run(build, args, report):
    command = [os.path.join(build, "firmware", "sim", "simfw-run"), *args, "--report", report,
               "--time-limit", str(WALL_LIMIT_S)]
    result = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=WALL_LIMIT_S + 30)
    try:
        with open(report) as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    return result, data


def classify(result, report):
    """(outcome, finding or None)."""
    outcome = report.get("Outcome") or {}
    kind = outcome.get("Kind") if isinstance(outcome, dict) else None
    if kind is None:
        return "harness", f"no report (exit {result.returncode}): {result.stderr.strip()[-300:]}"
    if report.get("FirmwareErrors"):
        return kind, "firmware misuse: " + "; ".join(report["FirmwareErrors"][:3])
    tracked = report.get("Tracked", {})
    if kind == "Kernel":
        return ("prompt" if PROMPT in report.get("Console", "") else "kernel"), None
    if kind == "Reset":
        return "reset", None
    if kind == "Exit" and outcome.get("Status") in (EFI_ABORTED, "EFI_ABORTED"):
        if tracked.get("Pools") or tracked.get("PageRanges"):
            return "exit", f"failure exit left {tracked.get('Pools')} pools, {tracked.get('PageRanges')} page ranges tracked"
        return "exit", None
    status = outcome.get("Status", "")
    return kind.lower(), f"ended as {kind} {hex(status) if isinstance(status, int) else status}".strip()


def sweep(build, scenario, stride, kinds, jobs=1, until=None):
    work = tempfile.mkdtemp(prefix="velmar-sweep-")
    try:
        counting = ["--count-calls-until", str(until)] if until else []
        result, base = simfw_run(build, [os.path.join(SCENARIOS, scenario), "--work", work, *counting],
                                 os.path.join(work, "base.json"))
        base_outcome, finding = classify(result, base)
        if finding or "Calls" not in base:
            print(f"sweep {scenario}: the boot without faults fails: {finding or 'no call counts in the report'}")
            return False
        with open(os.path.join(work, "machine.json")) as f:
            machine = json.load(f)
        ok = True
        for kind in kinds:
            total = base["CallsUntil" if until else "Calls"][KINDS[kind]]
            outcomes = collections.Counter()
            findings = []

            def run(nth, kind=kind):
                faulted = dict(machine, Faults=[{"Kind": kind, "Nth": nth, "Count": 1}])
                path = os.path.join(work, f"machine-{kind}-{nth}.json")
                with open(path, "w") as f:
                    json.dump(faulted, f)
                try:
                    result, report = simfw_run(build, ["--machine", path], os.path.join(work, f"report-{kind}-{nth}.json"))
                    return classify(result, report)
                except subprocess.TimeoutExpired:
                    return "hang", "the harness did not end"
                finally:
                    os.unlink(path)

            # Each run is a process of its own on its own copy of the description; the disks are only read.
            with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
                for nth, (outcome, finding) in zip(range(1, total + 1, stride),
                                                   pool.map(run, range(1, total + 1, stride))):
                    outcomes[outcome] += 1
                    if finding:
                        findings.append(f"{kind} #{nth}: {finding}")
            runs = sum(outcomes.values())
            text = ", ".join(f"{n} {o}" for o, n in sorted(outcomes.items()))
            span = f" made in its first {until} s" if until else ""
            print(f"sweep {scenario} {kind}: {runs} runs over {total} calls{span} ({text}); findings {len(findings)}")
            for line in findings:
                print("  " + line)
            ok = ok and not findings
        return ok
    finally:
        subprocess.run(["rm", "-rf", work])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("VELMAR_HOST_BUILD", os.path.join(ROOT, "build", "host")))
    ap.add_argument("--stride", type=int, default=int(os.environ.get("VELMAR_SWEEP_STRIDE", "1")))
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1), help="runs at a time")
    ap.add_argument("--until", type=float, help="fail only the calls made before this virtual time (seconds)")
    ap.add_argument("scenarios", nargs="*", default=["kernel-cache-sim"])
    args = ap.parse_args()
    kinds = args.kinds.split(",")
    unknown = [k for k in kinds if k not in KINDS]
    if unknown or args.stride < 1 or args.jobs < 1:
        print(f"unknown kinds {unknown} (known: {', '.join(KINDS)}) or a stride below 1", file=sys.stderr)
        return 2
    ok = all([sweep(args.build, s, args.stride, kinds, args.jobs, args.until) for s in args.scenarios])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

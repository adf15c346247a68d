#!/usr/bin/python3
"""Runs fuzz targets over their seed corpus and a working corpus, for a time each, and prints per target the
executions, the coverage reached and the findings (inputs kept for a crash, hang or leak); fails on any finding.

usage: run.py --build BUILD_DIR [--seconds N | --smoke RUNS] [TARGET ...]     (no target: all of them)
--smoke replays the seeds and then a fixed number of mutations from a fixed seed: the same inputs every time, so a
test run is repeatable; --seconds explores for that long.
New inputs are kept in BUILD_DIR/fuzz/NAME/corpus, crashes in BUILD_DIR/fuzz/NAME/artifacts; the seeds in
tests/fuzz/NAME/corpus are read, never written.
"""
import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def targets():
    return sorted(d for d in os.listdir(HERE) if os.path.isfile(os.path.join(HERE, d, f"fuzz_{d}.cc")))


def run(build, name, seconds, smoke_runs=None):
    binary = os.path.join(build, "fuzz", f"fuzz_{name}")
    if not os.path.exists(binary):
        print(f"fuzz {name}: {binary} is missing; build the host-asan preset", file=sys.stderr)
        return False
    work = os.path.join(build, "fuzz", name)
    corpus, artifacts = os.path.join(work, "corpus"), os.path.join(work, "artifacts")
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    seeds = os.path.join(HERE, name, "corpus")
    budget = [f"-runs={smoke_runs}", "-seed=1"] if smoke_runs else [f"-max_total_time={seconds}"]
    if smoke_runs:
        corpus = os.path.join(work, "smoke")  # a fresh working corpus, so every smoke run starts the same
        shutil.rmtree(corpus, ignore_errors=True)
        os.makedirs(corpus)
    command = [binary, *budget, "-timeout=10", "-rss_limit_mb=4096", "-print_final_stats=1",
               f"-artifact_prefix={artifacts}/", corpus]
    if os.path.isdir(seeds):
        command.append(seeds)
    before = set(os.listdir(artifacts))
    result = subprocess.run(command, capture_output=True, text=True, errors="replace")
    findings = sorted(set(os.listdir(artifacts)) - before)
    runs = next((l.split(":")[-1].strip() for l in result.stderr.splitlines()
                 if l.startswith("stat::number_of_executed_units")), "?")
    # The last status line ("#N ... cov: C ft: F corp: U/S ...") gives the coverage reached.
    status = [l for l in result.stderr.splitlines() if l.startswith("#") and " cov: " in l]
    fields = status[-1].split() if status else []
    cov = fields[fields.index("cov:") + 1] if "cov:" in fields else "?"
    corpus_units = fields[fields.index("corp:") + 1].split("/")[0] if "corp:" in fields else "?"
    budget_text = "from seed 1" if smoke_runs else f"in {seconds} s"
    summary = f"{runs} runs {budget_text}, coverage {cov} edges, corpus {corpus_units}, findings {len(findings)}"
    if result.returncode != 0:
        print(result.stderr[-6000:], file=sys.stderr)
        where = ", ".join(os.path.join(artifacts, f) for f in findings) or artifacts
        print(f"fuzz {name}: FAILED (exit {result.returncode}), {summary}; the input: {where}")
        return False
    print(f"fuzz {name}: ok, {summary}")
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--smoke", type=int, metavar="RUNS", help="a fixed number of mutations from a fixed seed")
    ap.add_argument("targets", nargs="*")
    args = ap.parse_args()
    names = args.targets or targets()
    unknown = [n for n in names if n not in targets()]
    if unknown:
        print(f"unknown fuzz targets: {', '.join(unknown)}; known: {', '.join(targets())}", file=sys.stderr)
        return 2
    ok = all([run(args.build, n, args.seconds, args.smoke) for n in names])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

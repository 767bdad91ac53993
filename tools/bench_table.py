#!/usr/bin/env python3
"""Runs the benchmark executables and prints one table of figures against their targets.

  bench_table.py run BUILD_DIR SOURCE_DIR    run every BUILD_DIR/*_bench (three repetitions, the
                                             median judged), keep each one's JSON in
                                             BUILD_DIR/bench/<name>.json, print the table
  bench_table.py table JSON_DIR SOURCE_DIR   the table from JSON kept earlier (another commit's)
  bench_table.py smoke EXECUTABLE SOURCE_DIR one short pass, nothing timed is judged: fails when
                                             the executable fails, a benchmark reports an error
                                             other than a missing reference, or a target row
                                             names a benchmark the executable does not have

How a benchmark declares its reference and target: the executable <s>_bench is built from
<s>/bench/*.cpp, and <s>/bench/targets.txt holds one row per figure, blank lines and # comments
ignored:

  <ours> <reference> <metric> <target> [<floor> [<floor reference>]]

<ours> and <reference> are benchmark names as Google Benchmark writes them (with /16,
/real_time, /threads:4 and the like). <metric> is `time` (ours' real time over the reference's,
met when at most <target>) or `rate` (ours' items per second over the reference's, met when at
least <target>; a fraction such as 1/3 is allowed). <target> `-` prints the ratio without judging
it. A reference that is missing or skipped with an error (SkipWithError, e.g. "mimalloc
missing") shows as such in its row.

A floor: where the reference does what our code may not (vector registers, another allocator's
design, the device's own reads) or the machine's load moves the ratio, the row names a floor
measured in the same run, a benchmark timing only the work our code cannot avoid, built under
the same constraints (never our code itself). The row's ratio to the reference is then printed
unjudged (a missing reference leaves a single floor's judgement standing) and the target judges
ours against the floor, in the metric's sense:

  <floor>                    ours over the floor
  <floor> <floor reference>  for a row comparing two figures of ours (a scaling, a growth): ours
                             over the reference, divided by the floor over the floor reference
                             (how far ours' ratio lies from the ratio the floor's work shows)

A row whose reference is itself a floor needs no fifth column.
"""
import fractions
import json
import os
import subprocess
import sys
import tempfile


def read_targets(source_dir, bench_name):
    subsystem = bench_name[: -len("_bench")]
    path = os.path.join(source_dir, subsystem, "bench", "targets.txt")
    rows = []
    if not os.path.exists(path):
        return rows
    with open(path) as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if not 4 <= len(line) <= 6 or line[2] not in ("time", "rate"):
                raise SystemExit(f"{path}:{number}: want <ours> <reference> time|rate <target> "
                                 "[<floor> [<floor reference>]]")
            rows.append((line[0], line[1], line[2], line[3], tuple(line[4:])))
    return rows


def load(json_path):
    with open(json_path) as f:
        data = json.load(f)
    runs, medians = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") == "iteration":
            runs[b["name"]] = b
        elif b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b
    runs.update(medians)  # the median of repeated runs where there is one
    return runs


def figure(run, metric):
    """(value, text) of one run, or (None, why it has none)."""
    if run is None:
        return None, "missing"
    if run.get("error_occurred"):
        return None, run.get("error_message", "error")
    if metric == "rate":
        v = run.get("items_per_second")
        if not v:
            return None, "no items/s"
        return v, f"{v / 1e6:.2f}M/s"
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
    v = run["real_time"] * scale
    if v >= 1e6:
        return v, f"{v / 1e6:.2f} ms"
    if v >= 1e3:
        return v, f"{v / 1e3:.2f} us"
    return v, f"{v:.2f} ns"


def judge(r, metric, target):
    if target == "-":
        return "(info)"
    t = float(fractions.Fraction(target))
    return "met" if (r <= t if metric == "time" else r >= t) else "NOT MET"


def table_rows(bench_name, runs, source_dir):
    out = []
    for ours, ref, metric, target, floor in read_targets(source_dir, bench_name):
        ov, ot = figure(runs.get(ours), metric)
        rv, rt = figure(runs.get(ref), metric)
        ratio = "-" if ov is None or rv is None else f"{ov / rv:.2f}"
        floor_text, judged = "-", ratio
        if ov is None:
            verdict = "no figure"
        elif floor:
            # One floor: ours over it (judged without the reference: a reference that is
            # missing, such as another allocator, leaves the floor's judgement standing). A
            # pair: ours' ratio over the floor's own ratio.
            figures = [figure(runs.get(n), metric) for n in floor]
            floor_text = " over ".join(f"{n} {t}" for n, (_, t) in zip(floor, figures))
            if any(v is None for v, _ in figures):
                judged, verdict = "-", "no floor"
            elif len(floor) == 2 and rv is None:
                judged, verdict = "-", "no reference"
            else:
                r = ov / figures[0][0] if len(floor) == 1 else (ov / rv) / (figures[0][0] / figures[1][0])
                judged, verdict = f"{r:.2f}", judge(r, metric, target)
        elif rv is None:
            verdict = "no reference"
        else:
            verdict = judge(ov / rv, metric, target)
        want = "-" if target == "-" else (f"<= {target}" if metric == "time" else f">= {target}")
        out.append((f"{bench_name}: {ours}", ot, f"{ref} {rt}", ratio, floor_text, judged, want, verdict))
    return out


def print_table(rows):
    head = ("benchmark", "ours", "reference", "ratio", "floor", "judged", "target", "result")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*head))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line.format(*r))
    met = sum(r[-1] == "met" for r in rows)
    judged = sum(r[-1] in ("met", "NOT MET") for r in rows)
    print(f"{met} of {judged} targets met")


def benches(build_dir):
    return sorted(n for n in os.listdir(build_dir)
                  if n.endswith("_bench") and os.access(os.path.join(build_dir, n), os.X_OK))


def run(build_dir, source_dir):
    out_dir = os.path.join(build_dir, "bench")
    os.makedirs(out_dir, exist_ok=True)
    failed = []
    for name in benches(build_dir):
        print(f"== {name}", flush=True)
        json_path = os.path.join(out_dir, name + ".json")
        # The median of three runs: the build machine is shared, and one run can catch a
        # neighbour's burst.
        rc = subprocess.call([os.path.join(build_dir, name), f"--benchmark_out={json_path}",
                              "--benchmark_out_format=json", "--benchmark_repetitions=3",
                              "--benchmark_report_aggregates_only=true"])
        if rc:
            failed.append(name)
    table(out_dir, source_dir)
    if failed:
        raise SystemExit("failed: " + " ".join(failed))


def table(json_dir, source_dir):
    rows = []
    for f in sorted(os.listdir(json_dir)):
        if f.endswith("_bench.json"):
            rows += table_rows(f[: -len(".json")], load(os.path.join(json_dir, f)), source_dir)
    print()
    print_table(rows)


def smoke(executable, source_dir):
    name = os.path.basename(executable)
    with tempfile.TemporaryDirectory() as tmp:
        json_path = os.path.join(tmp, "out.json")
        rc = subprocess.call([executable, "--benchmark_min_time=0.000001", f"--benchmark_out={json_path}",
                              "--benchmark_out_format=json"], stdout=subprocess.DEVNULL)
        if rc:
            raise SystemExit(f"{name} exited with {rc}")
        runs = load(json_path)
    problems = []
    for n, r in runs.items():
        if r.get("error_occurred") and "missing" not in r.get("error_message", ""):
            problems.append(f"{n}: {r.get('error_message')}")
    for ours, ref, _, _, floor in read_targets(source_dir, name):
        for n in (ours, ref) + floor:
            if n not in runs:
                problems.append(f"targets.txt names {n}, which {name} did not run")
    if problems:
        raise SystemExit("\n".join(problems))
    print(f"{name}: {len(runs)} benchmarks ran once")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("run", "table", "smoke"):
        raise SystemExit(__doc__)
    {"run": run, "table": table, "smoke": smoke}[sys.argv[1]](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The page's speed in the real window, a baseline against the working tree, run by hand.

    bench/page_speed.py [--baseline REF] [--build DIR] [--runs N] [--jobs J]
                        [--only PATTERN] [--skip-build] [--out DIR]

Builds two trees with the same options (RelWithDebInfo, VELQUIN_TEST_HOOKS=ON,
Ninja): the baseline, a git ref (default: main), exported with `git archive`
into build-page-bench/<commit>/ and built in build-page-bench/<commit>/build
(the same layout as the working tree's, so the compiler cache serves both;
the front end is built with the working tree's installed packages, linked
in); and the working tree, as it stands, in its own build folder (default:
build). Only the targets the journey needs are
built (solvaret, solvaret-invoke), with -j3 unless told.

Then runs the speed journey (tests/e2e/speed.test.mjs of the working tree,
the same journey for both builds) for each build back to back, alternating
baseline and working tree for --runs rounds, each with its own artifacts
folder, and prints one table: every figure of speed.json (the median of the
runs of each side), its target where one is set, both sides and the change;
with the machine's cores and the load averages before and after every run.
On a shared machine the figures are only as good as that load: compare
sides of one run, never runs of different times.

--only PATTERN runs only the journeys whose name matches (node --test's
name pattern), e.g. --only "library home" for the 1,000-album journey
alone (about two minutes a run; the 50,000-file journey takes longer).
The table and every run's speed.json are kept under --out (default:
build-page-bench/results-<time>).
"""
import argparse
import datetime
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
JOURNEY = ROOT / "tests" / "e2e" / "speed.test.mjs"
CMAKE_OPTIONS = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DVELQUIN_TEST_HOOKS=ON"]
TARGETS = ["solvaret", "solvaret-invoke"]

# Targets of the page, by the last part of a figure's name; the 50,000-track
# lists have their own. None: a figure without a target.
TARGETS_10K = {
    "click_to_first_card_ms": 100,
    "click_to_first_content_ms": 100,
    "click_to_first_row_ms": 100,
    "second_visit_ms": 50,
    "longest_frame_gap_ms": 50,
    "open_longest_frame_gap_ms": 50,
    "second_visit_longest_frame_gap_ms": 50,
    "scroll_mean_frame_ms": 17,
    "scroll_worst_frame_ms": 50,
}
TARGETS_50K = {"click_to_first_row_ms": 400, "open_longest_frame_gap_ms": 100}
LISTS_50K = ("unknown_album", "unknown_artist", "playlist_20000")


def target_of(name):
    parts = name.split(".")
    last = parts[-1]
    if any(part in LISTS_50K for part in parts):
        return TARGETS_50K.get(last)
    if "sidebar_during_scan" in parts or "scan_in_window" in parts:
        return None
    # A long list's "longest_frame_gap_ms" is its scroll's longest frame.
    if last == "longest_frame_gap_ms" and "playlist_10000" in parts:
        return TARGETS_10K["scroll_worst_frame_ms"]
    return TARGETS_10K.get(last)


def run(command, **options):
    print("+", " ".join(str(part) for part in command), flush=True)
    subprocess.run(command, check=True, **options)


def load_average():
    return "%.2f %.2f %.2f" % os.getloadavg()


def resolve(ref):
    return subprocess.run(["git", "-C", ROOT, "rev-parse", "--verify", f"{ref}^{{commit}}"],
                          check=True, capture_output=True, text=True).stdout.strip()


def working_tree_label():
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short=12", "HEAD"], capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True).stdout.strip()
    return f"{head}{' + changes' if dirty else ''}"


def export_baseline(commit, bench_root):
    """The baseline's sources, exported once per commit, with the working tree's packages."""
    source = bench_root / commit[:12]
    if not (source / "CMakeLists.txt").exists():
        partial = source.with_name(source.name + ".partial")
        shutil.rmtree(partial, ignore_errors=True)
        partial.mkdir(parents=True)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", partial], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            sys.exit(f"git archive {commit} failed")
        partial.rename(source)
    packages = source / "frontend" / "node_modules"
    if not packages.exists():
        packages.symlink_to((ROOT / "frontend" / "node_modules").resolve())
    for lock in ("package-lock.json",):
        if (source / "frontend" / lock).read_bytes() != (ROOT / "frontend" / lock).read_bytes():
            print(f"note: the baseline's frontend/{lock} differs from the working tree's; "
                  "its front end is built with the working tree's packages", flush=True)
    return source


def build(source, build_dir, jobs):
    env = dict(os.environ)
    # Paths below the working tree are hashed relative to the build folder:
    # the two trees, laid out alike, share the compiler cache.
    env.setdefault("CCACHE_BASEDIR", str(ROOT))
    run(["cmake", "-S", source, "-B", build_dir, *CMAKE_OPTIONS], env=env, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", build_dir, f"-j{jobs}", "--target", *TARGETS], env=env)


def flatten(prefix, value, into):
    if isinstance(value, dict):
        for key, inner in value.items():
            flatten(f"{prefix}.{key}" if prefix else key, inner, into)
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        into[prefix] = value
    return into


def run_journey(build_dir, artifacts, only):
    shutil.rmtree(artifacts, ignore_errors=True)
    env = dict(os.environ,
               VELQUIN_BUILD_DIR=str(build_dir),
               VELQUIN_E2E_DIST=str(build_dir / "frontend" / "dist"),
               VELQUIN_E2E_ARTIFACTS=str(artifacts),
               VELQUIN_CONVERT_THREADS="2")
    command = ["node", "--test-reporter=dot"]
    if only:
        command.append(f"--test-name-pattern={only}")
    command.append(str(JOURNEY))
    before = load_average()
    begin = time.monotonic()
    log = artifacts.with_suffix(".log")
    artifacts.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "w") as out:
        passed = subprocess.run(command, env=env, stdout=out, stderr=subprocess.STDOUT).returncode == 0
    seconds = time.monotonic() - begin
    after = load_average()
    try:
        figures = flatten("", json.loads((artifacts / "speed.json").read_text()), {})
    except (OSError, ValueError):
        figures = {}
    return {"passed": passed, "seconds": seconds, "load_before": before, "load_after": after,
            "figures": figures, "log": str(log)}


def number(value):
    if value is None:
        return "-"
    return f"{value:,.1f}" if isinstance(value, float) and not value.is_integer() else f"{int(value):,}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", default="main", help="git ref of the baseline (default: main)")
    parser.add_argument("--build", default=str(ROOT / "build"), help="the working tree's build folder (default: build)")
    parser.add_argument("--runs", type=int, default=1, help="rounds of baseline then working tree (default: 1)")
    parser.add_argument("--jobs", type=int, default=3, help="build jobs (default: 3)")
    parser.add_argument("--only", help="run only the journeys whose name matches")
    parser.add_argument("--skip-build", action="store_true", help="use both builds as they are")
    parser.add_argument("--out", help="where the runs' artifacts and the table go")
    args = parser.parse_args()

    work_build = pathlib.Path(args.build).resolve()
    bench_root = ROOT / "build-page-bench"
    commit = resolve(args.baseline)
    base_source = export_baseline(commit, bench_root)
    base_build = base_source / "build"
    if not args.skip_build:
        build(base_source, base_build, args.jobs)
        build(ROOT, work_build, args.jobs)
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = pathlib.Path(args.out).resolve() if args.out else bench_root / f"results-{stamp}"

    sides = {"baseline": base_build, "working": work_build}
    runs = {side: [] for side in sides}
    for round_number in range(1, args.runs + 1):
        for side, build_dir in sides.items():
            print(f"run {round_number}/{args.runs}: {side} ({build_dir}) ...", flush=True)
            result = run_journey(build_dir, out / f"{side}-{round_number}", args.only)
            runs[side].append(result)
            print(f"  {'passed' if result['passed'] else 'FAILED (see ' + result['log'] + ')'} in "
                  f"{result['seconds']:.0f} s; load {result['load_before']} -> {result['load_after']}", flush=True)

    names = sorted({name for side in runs.values() for result in side for name in result["figures"]})
    medians = {side: {name: (statistics.median(values) if (values := [r["figures"][name] for r in results if name in r["figures"]]) else None)
                      for name in names}
               for side, results in runs.items()}

    print()
    print(f"page speed: baseline {args.baseline} ({commit[:12]}) against the working tree ({working_tree_label()})")
    print(f"machine: {os.cpu_count()} cores; median of {args.runs} run(s) a side; journey {JOURNEY.relative_to(ROOT)}"
          f"{' --only ' + repr(args.only) if args.only else ''}")
    for round_number in range(args.runs):
        for side in sides:
            result = runs[side][round_number]
            print(f"  run {round_number + 1} {side:8}: load {result['load_before']} -> {result['load_after']}, "
                  f"{result['seconds']:.0f} s, {'passed' if result['passed'] else 'FAILED'}")
    width = max([len(name) for name in names] + [6])
    header = f"{'figure':{width}}  {'target':>7}  {'baseline':>9}  {'working':>9}  {'change':>7}  met"
    print()
    print(header)
    print("-" * len(header))
    for name in names:
        target = target_of(name)
        base, work = medians["baseline"][name], medians["working"][name]
        change = f"{(work - base) / base * 100:+.0f}%" if base and work is not None else "-"
        met = "" if target is None or work is None else ("yes" if work <= target else "NO")
        print(f"{name:{width}}  {('<= ' + str(target)) if target is not None else '':>7}  {number(base):>9}  {number(work):>9}  {change:>7}  {met}")

    out.mkdir(parents=True, exist_ok=True)
    (out / "page_speed.json").write_text(json.dumps({
        "baseline": {"ref": args.baseline, "commit": commit}, "working_tree": working_tree_label(),
        "cores": os.cpu_count(), "runs": runs, "medians": medians,
        "targets": {name: target_of(name) for name in names},
    }, indent=2) + "\n")
    print(f"\nruns and table: {out}")
    if not all(result["passed"] for results in runs.values() for result in results):
        sys.exit(1)


if __name__ == "__main__":
    main()

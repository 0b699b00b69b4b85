#!/usr/bin/env python3
"""Runs tests many times over, with every core loaded, to bring out the ones
that fail now and then; keeps the whole output of every run that failed.

    scripts/repeat-tests.py [options] NAME...        CTest tests of a build
    scripts/repeat-tests.py [options] -- COMMAND...  any command

NAME is a test's exact name in the build folder (--build, default build);
each run starts the test's command as CTest would (its folder, environment
and timeout), not CTest itself, so that runs of one test go side by side.
A test's --work-dir (the virtual machine's) becomes a folder of the
run's own. A COMMAND gets KESTREL_REPEAT_RUN (1, 2, ...) and KESTREL_REPEAT_OUT (a
folder of its own for the run's files, kept when it fails) in its
environment.

Options:
    --runs N     runs of each test (default 50)
    --jobs J     runs at once (default: the number of cores)
    --no-load    without stress-ng beside the runs (by default it keeps
                 every core busy with as many CPU workers as cores, and
                 its memory workers on one more)
    --cpus LIST  runs and load on these cores only (taskset's list, e.g.
                 0,1): a 2-core machine played on a larger one
    --trace      KESTREL_TRACE=1 for every run: the program under test
                 traces every report on its standard error, kept with the
                 run's output
    --out DIR    where the failed runs' output goes (default
                 build/repeat-<time>); a run that passes leaves nothing

Exit status 0 when every run passed, 1 otherwise; the last lines say how
many runs each test had and which failed, in the form CI reads
("N passed, N failed").
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path


def ctest_tests(build: Path, names: list[str]) -> list[dict]:
    listing = subprocess.run(
        ["ctest", "--test-dir", str(build), "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout
    # A parameterised GoogleTest case is named with its parameter after
    # "  # GetParam() = ": the name before it is enough.
    tests = {t["name"].split("  # ")[0]: t for t in json.loads(listing)["tests"]}
    chosen = []
    for name in names:
        if name not in tests:
            sys.exit(f"no test {name!r} in {build} (ctest --test-dir {build} -N lists them)")
        test = tests[name]
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            key, _, value = item.partition("=")
            env[key] = value
        chosen.append({
            "name": name,
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", str(build)),
            "env": env,
            "timeout": float(props.get("TIMEOUT", 1500)),
            "skip": props.get("SKIP_RETURN_CODE"),
        })
    return chosen


def command_test(command: list[str]) -> dict:
    return {"name": Path(command[0]).name, "command": command, "cwd": os.getcwd(),
            "env": dict(os.environ), "timeout": 3600.0, "skip": None}


def cpu_count(cpus: str | None) -> int:
    if not cpus:
        return os.cpu_count() or 2
    count = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        count += int(last or first) - int(first) + 1
    return count


def pinned(command: list[str], cpus: str | None) -> list[str]:
    return ["taskset", "-c", cpus, *command] if cpus else command


def run_once(test: dict, run: int, out: Path, trace: bool, cpus: str | None) -> tuple[str, float]:
    """One run: 'passed', 'skipped' or 'failed'; a failed run's output and
    files stay in out/NAME/RUN."""
    folder = out / test["name"] / f"{run:03d}"
    folder.mkdir(parents=True, exist_ok=True)
    env = dict(test["env"], KESTREL_REPEAT_RUN=str(run), KESTREL_REPEAT_OUT=str(folder))
    # A test that works in a folder of its own (the virtual machine's) gets
    # one per run, so that runs side by side do not share it.
    command = list(test["command"])
    for at in range(len(command) - 1):
        if command[at] == "--work-dir":
            command[at + 1] = str(folder / "work")
    if trace:
        env["KESTREL_TRACE"] = "1"
    started = time.monotonic()
    with open(folder / "output.txt", "wb") as log:
        # A session of its own, so that a run that overstays is ended with
        # everything it started.
        child = subprocess.Popen(pinned(command, cpus), cwd=test["cwd"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait(timeout=test["timeout"])
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            status = None
            log.write(f"\n[repeat-tests] timed out after {test['timeout']:.0f} s\n".encode())
    elapsed = time.monotonic() - started
    if status == 0 or (test["skip"] is not None and status == test["skip"]):
        shutil.rmtree(folder)
        return ("passed" if status == 0 else "skipped"), elapsed
    with open(folder / "output.txt", "ab") as log:
        log.write(f"\n[repeat-tests] exit status {status}, {elapsed:.1f} s\n".encode())
    return "failed", elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--jobs", type=int)
    parser.add_argument("--no-load", action="store_true")
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--cpus")
    parser.add_argument("--build", type=Path, default=Path("build"))
    parser.add_argument("--out", type=Path)
    parser.add_argument("names", nargs="*")
    argv = sys.argv[1:]
    command = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    if command and args.names:
        parser.error("give test names or -- COMMAND, not both")
    if command:
        tests = [command_test(command)]
    elif args.names:
        tests = ctest_tests(args.build.resolve(), args.names)
    else:
        parser.error("no test named")
    args.jobs = args.jobs or cpu_count(args.cpus)
    out = (args.out or Path("build") / time.strftime("repeat-%Y%m%d-%H%M%S")).resolve()
    out.mkdir(parents=True, exist_ok=True)

    load = None
    if not args.no_load:
        if shutil.which("stress-ng") is None:
            sys.exit("no stress-ng: apt-get install stress-ng, or --no-load")
        cores = cpu_count(args.cpus)
        load = subprocess.Popen(pinned(["stress-ng", "--cpu", str(cores), "--vm", "1", "--vm-bytes", "256M",
                                 "--timeout", "0", "--quiet"], args.cpus),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    results: dict[str, list[tuple[int, str, float]]] = {t["name"]: [] for t in tests}
    lock = threading.Lock()

    def one(test: dict, run: int) -> None:
        outcome, elapsed = run_once(test, run, out, args.trace, args.cpus)
        with lock:
            results[test["name"]].append((run, outcome, elapsed))
            if outcome == "failed":
                print(f"{test['name']} run {run}: FAILED after {elapsed:.1f} s, "
                      f"{out / test['name'] / f'{run:03d}'}", flush=True)

    try:
        with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            for run in range(1, args.runs + 1):
                for test in tests:
                    pool.submit(one, test, run)
    finally:
        if load is not None:
            os.killpg(load.pid, signal.SIGKILL)
            load.wait()

    passed = failed = skipped = 0
    for name, runs in results.items():
        counts = {k: sum(1 for _, o, _ in runs if o == k) for k in ("passed", "failed", "skipped")}
        slowest = max((e for _, _, e in runs), default=0.0)
        print(f"{name}: {len(runs)} runs, {counts['failed']} failed, {counts['skipped']} skipped, "
              f"slowest {slowest:.1f} s")
        passed += counts["passed"]
        failed += counts["failed"]
        skipped += counts["skipped"]
    if failed == 0:
        shutil.rmtree(out, ignore_errors=True)
    else:
        print(f"the failed runs' output: {out}")
    print(f"repeat: {passed} passed, {failed} failed, {skipped} skipped")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Runs logind_inhibit_tests on a private system bus in three states: with no
logind, with python3-dbusmock's logind, and with that logind stopped so that
it never answers. Starts and stops the bus and the mock itself; both die with
this script even when it is killed.

    logind_mock_driver.py path/to/logind_inhibit_tests

Exit: 0 passed, 1 failed, 77 skipped (dbus-daemon or python3-dbusmock
missing; a failure instead when CI=true).
"""

import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
START_TIMEOUT = 10  # seconds for the bus and the mock to come up
TEST_TIMEOUT = 120  # seconds for one run of the tests

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir={dir}</listen>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGCONT)
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def read_line(stream, timeout):
    ready, _, _ = select.select([stream], [], [], timeout)
    return stream.readline().strip() if ready else ""


def wait_for_logind(env):
    import dbus  # pylint: disable=import-outside-toplevel

    bus = dbus.bus.BusConnection(env["DBUS_SYSTEM_BUS_ADDRESS"])
    deadline = time.monotonic() + START_TIMEOUT
    while not bus.name_has_owner("org.freedesktop.login1"):
        if time.monotonic() > deadline:
            raise RuntimeError("the mock logind did not appear on the bus")
        time.sleep(0.05)
    bus.close()


def run_tests(tests, scenario, gtest_filter, env, work):
    """Runs the filtered tests; each must have run, not skipped, and passed."""
    print(f"---- {scenario}: {gtest_filter}", flush=True)
    report = os.path.join(work, f"{scenario}.json")
    result = subprocess.run(
        [tests, f"--gtest_filter={gtest_filter}", f"--gtest_output=json:{report}"],
        env=dict(env, KESTREL_SLEEP_LOCK_SCENARIO=scenario),
        timeout=TEST_TIMEOUT,
        check=False,
    )
    if result.returncode != 0:
        return False
    with open(report, encoding="utf-8") as file:
        cases = [case for suite in json.load(file)["testsuites"] for case in suite["testsuite"]]
    skipped = [case["name"] for case in cases if case.get("result") != "COMPLETED"]
    if not cases or skipped:
        print(f"{scenario}: nothing ran, or skipped: {skipped}", file=sys.stderr)
        return False
    return True


def main():
    tests = sys.argv[1]
    try:
        import dbusmock  # noqa: F401 pylint: disable=import-outside-toplevel,unused-import
    except ImportError:
        missing = "python3-dbusmock"
    else:
        missing = "" if shutil.which("dbus-daemon") else "dbus-daemon"
    if missing:
        print(f"{missing} is not installed (scripts/install-deps.sh --test)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIP

    ok = True
    with tempfile.TemporaryDirectory(prefix="kestrel-bus-") as work:
        config = os.path.join(work, "bus.conf")
        with open(config, "w", encoding="utf-8") as file:
            file.write(BUS_CONFIG.format(dir=work))
        bus = subprocess.Popen(
            ["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}", "--print-address=1"],
            stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        try:
            address = read_line(bus.stdout, START_TIMEOUT)
            if not address:
                raise RuntimeError("the private bus did not start")
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
            ok &= run_tests(tests, "none", "WithoutLogind.*", env, work)

            mock = subprocess.Popen(
                [sys.executable, "-m", "dbusmock", "--template", "logind"],
                env=env, stdout=subprocess.DEVNULL, preexec_fn=die_with_parent)
            try:
                wait_for_logind(env)
                ok &= run_tests(tests, "mock", "MockLogind.*", env, work)
                mock.send_signal(signal.SIGSTOP)
                ok &= run_tests(tests, "silent", "WithoutLogind.*", env, work)
            finally:
                stop(mock)
        finally:
            stop(bus)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

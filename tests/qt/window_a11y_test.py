#!/usr/bin/env python3
"""The window as a screen reader meets it: through AT-SPI, the desktop's
accessibility interface, with its Python client pyatspi. Runs the program
with --simulate in a session of its own (a virtual X display, a private
session bus, the accessibility bus and its registry), then, by accessible
names alone: reads the Device, Device Version and File Version fields,
presses Update through its action, reads the box the update ends with and
the progress bar's value, and closes the box through its OK button.

The truth it compares with comes from outside the window: the simulated
device's and the image's releases from kestrel-update-cli's list, and the
success text's checksum total and release from the firmware release folder
the program embeds.

    window_a11y_test.py --program kestrel-update --cli kestrel-update-cli \
                        --firmware firmware/release-0130

Everything it starts is stopped at its end, also on failure, and dies with
it when it is killed. Exit: 0 passed, 1 failed, 77 skipped (a piece of the
session missing; a failure instead when CI=true).
"""

import argparse
import ctypes
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
START_TIMEOUT = 20  # seconds for the display, the buses and the window
UPDATE_TIMEOUT = 60  # seconds for a simulated update, sanitizer builds included
POLL = 0.05  # seconds between two looks at the accessibility tree

AT_SPI_BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
AT_SPI_REGISTRYD = "/usr/libexec/at-spi2-registryd"

# The window's own words (its caption, the Device field's name of a Kestrel,
# the success box's caption and first line).
WINDOW_CAPTION = "Kestrel Update"
DEVICE_NAME_TEXT = "Kestrel Update"
SUCCESS_CAPTION = "OK"
SUCCESS_WORDS = "Update and Verify OK!"


class Failure(Exception):
    pass


def die_with_parent():
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def adopt_orphans():
    """Makes this script the parent of whatever its programs leave behind
    (the accessibility bus's own dbus-daemon), so that it can stop it."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)


def stop_orphans():
    """Stops and reaps the children this script adopted."""
    pid = os.getpid()
    deadline = time.monotonic() + 5
    while True:
        try:
            with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as file:
                children = [int(child) for child in file.read().split()]
        except OSError:
            children = []
        for child in children:
            try:
                os.kill(child, signal.SIGTERM if time.monotonic() < deadline else signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return
        time.sleep(POLL)


def release_entries(path):
    """The entries of a firmware release file: '#' comments and blanks dropped."""
    with open(path, encoding="utf-8") as file:
        lines = (line.split("#", 1)[0].strip() for line in file)
        return [line for line in lines if line]


def version_text(release):
    return f"V{release >> 8:X}.{release & 0xFF:02X}"


def wait_for(what, look, timeout):
    """Looks until look() gives something true; bounded by timeout seconds.
    A look that fails (an object gone from the tree meanwhile) counts as
    nothing found yet."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            found = look()
            if found:
                return found
        except Exception as error:  # pylint: disable=broad-except
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise Failure(f"waited {timeout} s for {what}{detail}")
        time.sleep(POLL)


class Session:
    """The programs of a private desktop session, stopped in reverse order."""

    def __init__(self, work):
        self.work = work
        self.processes = []
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                   "AT_SPI_BUS_ADDRESS", "QT_QPA_PLATFORM", "XAUTHORITY")}
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime

    def start(self, name, argv, **kwargs):
        log = open(os.path.join(self.work, f"{name}.log"), "w", encoding="utf-8")  # pylint: disable=consider-using-with
        process = subprocess.Popen(argv, env=kwargs.pop("env", self.env), stdout=kwargs.pop("stdout", log),
                                   stderr=log, preexec_fn=die_with_parent, **kwargs)
        log.close()
        self.processes.append((name, process))
        return process

    def stop(self):
        for _, process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        stop_orphans()

    def print_logs(self):
        for name, _ in self.processes:
            with open(os.path.join(self.work, f"{name}.log"), encoding="utf-8", errors="replace") as file:
                text = file.read().strip()
            if text:
                print(f"---- {name}:\n{text}", file=sys.stderr)

    def start_display(self):
        read_end, write_end = os.pipe()
        self.start("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                            "-screen", "0", "800x600x24"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as display:
            number = wait_line(display, "the virtual display")
        self.env["DISPLAY"] = f":{number}"

    def start_session_bus(self):
        bus = self.start("session-bus", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                         "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = wait_line(bus.stdout, "the session bus")

    def start_accessibility(self):
        """The accessibility bus (at-spi-bus-launcher) and its registry, both
        started here rather than by the bus's activation, so both are ours to
        stop."""
        from gi.repository import Gio, GLib  # pylint: disable=import-outside-toplevel

        self.start("at-spi-bus-launcher", [AT_SPI_BUS_LAUNCHER, "--launch-immediately"])
        session = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

        def a11y_address():
            reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                      GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 1000)
            return reply.unpack()[0]

        # Each program finds the accessibility bus as on a desktop: by asking
        # the session bus.
        address = wait_for("the accessibility bus", a11y_address, START_TIMEOUT)
        session.close_sync()
        self.start("at-spi2-registryd", [AT_SPI_REGISTRYD])
        a11y = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

        def registry_up():
            reply = a11y.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", GLib.Variant("(s)", ("org.a11y.atspi.Registry",)),
                                   GLib.VariantType("(b)"), Gio.DBusCallFlags.NONE, 1000)
            return reply.unpack()[0]

        wait_for("the accessibility registry", registry_up, START_TIMEOUT)
        a11y.close_sync()


def wait_line(stream, what):
    import select  # pylint: disable=import-outside-toplevel

    ready, _, _ = select.select([stream], [], [], START_TIMEOUT)
    line = stream.readline().strip() if ready else ""
    if not line:
        raise Failure(f"{what} did not start")
    return line


def missing_pieces():
    missing = [name for name in ("Xvfb", "dbus-daemon") if not shutil.which(name)]
    missing += [path for path in (AT_SPI_BUS_LAUNCHER, AT_SPI_REGISTRYD) if not os.access(path, os.X_OK)]
    # Only looked for: pyatspi connects when it loads, once the session is up.
    if importlib.util.find_spec("pyatspi") is None:
        missing.append("python3-pyatspi")
    return missing


def truth(args):
    """What the window must show and say, known without the window."""
    listed = subprocess.run([args.cli, "--simulate", "list", "--json"], capture_output=True, text=True,
                            timeout=START_TIMEOUT, check=True).stdout.splitlines()
    device = json.loads(listed[0])
    file_release = int(release_entries(os.path.join(args.firmware, "release.txt"))[0], 16)
    if device["imageRelease"] != version_text(file_release):
        raise Failure(f"the program embeds {device['imageRelease']}, not {args.firmware}")
    checksum_total = sum(int(entry, 0) for entry in
                         release_entries(os.path.join(args.firmware, "checksums.txt"))) & 0xFFFFFFFF
    return {
        "device release": device["release"],
        "file release": version_text(file_release),
        "success text": f"{SUCCESS_WORDS}\nCheckSum:0x{checksum_total:08X}\nRelease:0x{file_release:04X}",
    }


def expect(what, seen, wanted):
    print(f"{what}: {seen!r}")
    if seen != wanted:
        raise Failure(f"{what}: {seen!r}, expected {wanted!r}")


def check_window(pyatspi, app_pid, known):
    def application():
        desktop = pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            candidate = desktop.getChildAtIndex(index)
            if candidate is not None and candidate.get_process_id() == app_pid:
                return candidate
        return None

    app = wait_for("the program on the accessibility bus", application, START_TIMEOUT)

    def child(parent, role, name=None):
        return pyatspi.findDescendant(
            parent, lambda acc: acc.getRole() == role and (name is None or acc.name == name))

    window = wait_for(f"the window \"{WINDOW_CAPTION}\"",
                      lambda: child(app, pyatspi.ROLE_DIALOG, WINDOW_CAPTION), START_TIMEOUT)

    def field(name):
        found = wait_for(f"a field named \"{name}\"", lambda: child(window, pyatspi.ROLE_TEXT, name),
                         START_TIMEOUT)
        # The name comes from the label beside the field, which a screen
        # reader also finds through the relation.
        labels = [relation.getTarget(index).name for relation in found.getRelationSet()
                  if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY
                  for index in range(relation.getNTargets())]
        expect(f"label of \"{name}\"", labels, [f"{name}:"])
        return found

    def text_of(accessible):
        return accessible.queryText().getText(0, -1)

    device, device_version, file_version = field("Device"), field("Device Version"), field("File Version")
    progress = wait_for("a progress bar named \"Update Progress\"",
                        lambda: child(window, pyatspi.ROLE_PROGRESS_BAR, "Update Progress"), START_TIMEOUT)
    update = wait_for("a button named \"Update\"", lambda: child(window, pyatspi.ROLE_PUSH_BUTTON, "Update"),
                      START_TIMEOUT)

    expect("File Version", text_of(file_version), known["file release"])
    # The virtual Kestrel is plugged in a moment after the window opens.
    wait_for("Update to be enabled", lambda: update.getState().contains(pyatspi.STATE_ENABLED), START_TIMEOUT)
    expect("Device", text_of(device), DEVICE_NAME_TEXT)
    expect("Device Version", text_of(device_version), known["device release"])
    value = progress.queryValue()
    expect("progress before the update", value.currentValue, value.minimumValue)

    press(update, "Press")

    def final_box():
        box = child(app, pyatspi.ROLE_ALERT)
        return box if box is not None and box.getState().contains(pyatspi.STATE_SHOWING) else None

    box = wait_for("the box at the end of the update", final_box, UPDATE_TIMEOUT)
    # An alert is read out when it appears: its title, then its text.
    expect("box caption", box.name, SUCCESS_CAPTION)
    words = [label.name for label in pyatspi.findAllDescendants(box, lambda acc: acc.getRole() == pyatspi.ROLE_LABEL)
             if label.name]
    expect("box text", words, [known["success text"]])
    value = progress.queryValue()
    print(f"progress at the end: {value.currentValue} of {value.minimumValue}..{value.maximumValue}")
    if not value.minimumValue < value.maximumValue == value.currentValue:
        raise Failure("the progress bar does not report a full bar at the end")
    expect("Device Version after the update", text_of(device_version), known["file release"])

    press(child(box, pyatspi.ROLE_PUSH_BUTTON, "OK"), "Press")
    wait_for("the box to close", lambda: final_box() is None, START_TIMEOUT)


def press(accessible, action_name):
    if accessible is None:
        raise Failure(f"nothing to {action_name}")
    actions = accessible.queryAction()
    names = [actions.getName(index) for index in range(actions.nActions)]
    if action_name not in names:
        raise Failure(f"\"{accessible.name}\" has no action {action_name}, only {names}")
    print(f"{action_name} \"{accessible.name}\"")
    if not actions.doAction(names.index(action_name)):
        raise Failure(f"{action_name} on \"{accessible.name}\" was refused")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--firmware", required=True)
    args = parser.parse_args()

    missing = missing_pieces()
    if missing:
        print(f"missing: {', '.join(missing)} (scripts/install-deps.sh --test)", file=sys.stderr)
        return 1 if os.environ.get("CI") == "true" else SKIP

    sys.stdout.reconfigure(line_buffering=True)
    adopt_orphans()
    with tempfile.TemporaryDirectory(prefix="kestrel-a11y-") as work:
        session = Session(work)
        try:
            known = truth(args)
            session.start_display()
            session.start_session_bus()
            session.start_accessibility()
            # pyatspi finds the buses through the environment when it loads.
            for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
                os.environ[key] = session.env[key]
            import pyatspi  # pylint: disable=import-outside-toplevel

            app = session.start("kestrel-update", [args.program, "--simulate"],
                                env=dict(session.env, QT_QPA_PLATFORM="xcb", QT_ACCESSIBILITY="1",
                                         QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"))
            check_window(pyatspi, app.pid, known)
            if app.poll() is not None:
                raise Failure(f"the program ended by itself (status {app.returncode})")
        except (Failure, subprocess.SubprocessError, OSError) as error:
            print(f"FAILED: {error}", file=sys.stderr)
            session.stop()
            session.print_logs()
            return 1
        finally:
            session.stop()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""A scenario's Input: what a person at the machine does, step by step, on QEMU through QMP.

Each step may wait for a trigger ("After": text on the serial console, "AfterDebugConsole": text on port 0xe9,
"AfterStoredVariable": {"Namespace", "Name"}, a variable OVMF's variable flash holds), then waits "Delay" seconds
(default 1) and does one thing:

    {"Type": "text\\n"}                 types the text (a line feed is Return)
    {"TypeSerial": "text\\n"}           types the text on the serial line, as a terminal sends it (a line feed
                                        goes as a carriage return); the machine's serial port then takes input
    {"Keys": ["meta_l", "f5"]}          presses the QEMU key codes together
    {"Click": [x, y], "Centre": true}   clicks the tablet at a pixel (Centre: x, y are offsets from the centre)
    {"Screenshot": "Name"}              keeps the screen as NAME.png (lower case, dashes) in the work directory;
                                        an Expect Screenshots entry with "AfterInput": true checks it, and the
                                        screen is taken again until it matches (the `settle` callback), so the
                                        steps after it wait for what it shows
    {"Reset": true}                     presses the machine's reset button (QMP system_reset); a scenario with
                                        such a step runs QEMU without -no-reboot, so the machine starts again
                                        with the same variable store and the run goes on across the reset
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import ovmf_vars  # noqa: E402

ACTIONS = ("Type", "TypeSerial", "Keys", "Click", "Screenshot", "Reset")
KEYS = {"After", "AfterDebugConsole", "AfterStoredVariable", "Delay", "Centre"} | set(ACTIONS)
STORE_POLL = 0.2


class InputError(Exception):
    pass


def check(steps):
    """Refuses malformed steps before the machine starts."""
    if not isinstance(steps, list):
        raise InputError("Input: a list of steps")
    for i, step in enumerate(steps):
        if not isinstance(step, dict) or set(step) - KEYS or sum(a in step for a in ACTIONS) != 1:
            raise InputError(f"Input[{i}]: a dict with one of {', '.join(ACTIONS)} (and After, AfterDebugConsole, "
                             "Delay, Centre)")
        if "Click" in step and not (isinstance(step["Click"], list) and len(step["Click"]) == 2
                                    and all(isinstance(v, (int, float)) for v in step["Click"])):
            raise InputError(f"Input[{i}].Click: [x, y]")
        if "Keys" in step and not (isinstance(step["Keys"], list) and step["Keys"]
                                   and all(isinstance(k, str) for k in step["Keys"])):
            raise InputError(f"Input[{i}].Keys: a list of QEMU key codes")
        if "Reset" in step and step["Reset"] is not True:
            raise InputError(f"Input[{i}].Reset: true")
        stored = step.get("AfterStoredVariable")
        if stored is not None and not (isinstance(stored, dict) and isinstance(stored.get("Name"), str)
                                       and set(stored) <= {"Namespace", "Name"}):
            raise InputError(f"Input[{i}].AfterStoredVariable: {{\"Namespace\", \"Name\"}}")


def machine_options(steps, graphics=True):
    """What the machine needs for the steps and the scenario's screen: a serial line that takes input when a
    step types on it, and no graphics output at all when the scenario says "Graphics": false."""
    return {"serial_input": any("TypeSerial" in step for step in steps), "graphics": graphics,
            "follow_resets": any("Reset" in step for step in steps)}


def shot_name(name):
    return (re.sub(r"[^a-z0-9]+", "-", str(name).lower()).strip("-") or "input") + ".png"


def _screen_size(vm, work):
    from PIL import Image
    probe = vm.screendump(work / ".input-probe.png")
    with Image.open(probe) as image:
        size = image.size
    probe.unlink(missing_ok=True)
    return size


def wait_for_stored(vm, wanted, timeout):
    """Waits until the machine's variable flash holds the variable; False if QEMU ends or the time passes first."""
    import stage
    key = (stage.namespace_guid(wanted.get("Namespace", "global")), wanted["Name"])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and vm.running:
        try:
            if key in ovmf_vars.stored_variables(vm.variable_store):
                return True
        except (OSError, ovmf_vars.StoreError):
            pass  # caught in the middle of a write: read again
        time.sleep(STORE_POLL)
    return False


def run(vm, steps, work, time_limit, problems, settle=None):
    """Does the steps in order; a trigger not seen (or a machine gone) ends them with a problem noted. `settle`
    (name, path) is called after each screenshot."""
    for i, step in enumerate(steps):
        try:
            if "After" in step and not vm.wait_for_serial(step["After"], timeout=time_limit):
                problems.append(f"Input[{i}]: {step['After']!r} never showed")
                return
            if "AfterDebugConsole" in step and not vm.wait_for_debugcon(step["AfterDebugConsole"], timeout=time_limit):
                problems.append(f"Input[{i}]: {step['AfterDebugConsole']!r} never showed on the debug console")
                return
            stored = step.get("AfterStoredVariable")
            if stored is not None and not wait_for_stored(vm, stored, time_limit):
                problems.append(f"Input[{i}]: the variable store never held {stored['Name']}")
                return
            time.sleep(float(step.get("Delay", 1.0)))
            if "Reset" in step:
                vm.reset()
            elif "Type" in step:
                vm.type_text(step["Type"])
            elif "TypeSerial" in step:
                vm.type_serial(step["TypeSerial"])
            elif "Keys" in step:
                vm.send_key(*step["Keys"])
            elif "Click" in step:
                width, height = _screen_size(vm, work)
                x, y = step["Click"]
                if step.get("Centre"):
                    x, y = width // 2 + x, height // 2 + y
                vm.click(x, y, width, height)
            else:
                path = vm.screendump(work / shot_name(step["Screenshot"]))
                if settle:
                    settle(step["Screenshot"], path)
        except Exception as e:  # the machine may end while a step runs: that is for the outcome to judge
            if vm.running:
                problems.append(f"Input[{i}]: {e}")
            return

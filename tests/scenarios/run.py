#!/usr/bin/python3
"""Boots one scenario on simfw or on QEMU/OVMF and checks what happened against its Expect block.

    run.py --target sim|qemu --work DIR [--host-build B] [--efi-build E] [--screenshots DIR]
           [--serial-to-terminal] [--display] [--kvm] [--time-limit S] [--companion FILE] SCENARIO_DIR

Exit status: 0 pass, 1 fail, 77 skipped (the scenario does not run on this target, or outside CI a program it
needs is missing; with CI or VELMAR_CI set in the environment a missing program is a failure).
"""
import argparse
import dataclasses
import json
import os
import pathlib
import plistlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "tools" / "sleepimage"))
import efi_status  # noqa: E402
import stage  # noqa: E402
import qemu  # noqa: E402
import scenario_input  # noqa: E402
import swtpm  # noqa: E402
import measured_boot  # noqa: E402
import restore_report  # noqa: E402
import secrets_scan  # noqa: E402
import sleepimage  # noqa: E402
import testkernel_report  # noqa: E402
import netboot_check  # noqa: E402

PASS, FAIL, SKIP = 0, 1, 77
DEFAULT_TIME_LIMIT = {"sim": 120, "qemu": 180}
DISPLAY_TIME_LIMIT = 3600  # a person at the window needs time
SCREENSHOT_EVERY = 10
SCREEN_FILE = "screen.png"  # the last screen of a run, kept in its work directory
# A screenshot with a trigger is taken this long after its text shows, unless it gives its own Delay.
DEFAULT_SHOT_DELAY = 2.0
# OVMF reads its clock from QEMU's RTC: start it where simfw's clock starts, so times written into the
# scenario's variables mean the same on both targets.
QEMU_RTC_BASE = "2024-05-01T12:00:00"
# What the companion prints when the loader comes back to it, just before it powers the machine off.
COMPANION_LINE = re.compile(r"companion: loader returned (\S+) \(0x([0-9A-Fa-f]+)\)")
DISK_TOOLS = ("sgdisk", "mkfs.fat", "mmd", "mcopy")
# The companion never returns to the firmware; when the boot image does, OVMF's boot manager goes on to one of
# its built-in applications (setup, shell). Seeing that ends the run at once instead of at the time limit.
BACK_AT_FIRMWARE = re.compile(r'BdsDxe: (starting Boot[0-9A-F]{4} "[^"]*" from Fv\(|No bootable option).*')
FIRST_IMAGE_FAILED = re.compile(r'BdsDxe: failed to start Boot[0-9A-F]{4} "[^"]*" from \S+: (.+)')


def in_ci():
    return bool(os.environ.get("CI") or os.environ.get("VELMAR_CI"))


def simfw_run_path(host_build):
    return pathlib.Path(host_build) / "firmware" / "sim" / "simfw-run" if host_build else None


def missing_programs(args):
    missing = [t for t in DISK_TOOLS if shutil.which(t) is None]
    if args.target == "sim":
        runner = simfw_run_path(args.host_build)
        if runner is None:
            missing.append("--host-build")
        elif not runner.is_file() or not os.stat(runner).st_mode & 0o111:  # absent, or not executable
            missing.append(str(runner))
    else:
        missing += qemu.missing_requirements(args.kvm)
        if not args.efi_build:
            missing.append("--efi-build")
        else:
            needed = ["quarn.efi"] + ([] if args.companion else ["BOOTX64.EFI"])
            missing += [str(pathlib.Path(args.efi_build) / n) for n in needed
                        if not (pathlib.Path(args.efi_build) / n).is_file()]
    return missing


def run_sim(args, staged, time_limit):
    work = pathlib.Path(staged.work)
    report_path = work / "report.json"
    cmd = [str(simfw_run_path(args.host_build)), "--machine", staged.machine_file, "--report", str(report_path),
           "--png", str(work / SCREEN_FILE), "--time-limit", str(time_limit)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=time_limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        output, _ = proc.communicate()
        return {"Console": "", "Outcome": {"Kind": "Timeout", "Seconds": time_limit}}, output.decode(errors="replace")
    output = output.decode(errors="replace")
    if args.serial_to_terminal:
        sys.stdout.write(output)
    try:
        report = json.loads(report_path.read_text())
    except (FileNotFoundError, ValueError) as e:
        outcome = {"Kind": "Crash", "Detail": f"simfw-run wrote no report ({e})", "ExitStatus": proc.returncode}
        if proc.returncode < 0:
            outcome["Signal"] = -proc.returncode
        return {"Console": "", "Outcome": outcome}, output
    return report, output


def report_from_qemu(result):
    """The report simfw-run would write, read off a QEMU run."""
    report = {"Console": result.serial, "Seconds": round(result.seconds, 1)}
    returned = list(COMPANION_LINE.finditer(result.serial))
    if returned:
        value = int(returned[-1].group(2), 16)
        outcome = {"Kind": "Exit", "Status": value, "StatusName": efi_status.name(value)}
    elif result.stopped_on:
        failed = list(FIRST_IMAGE_FAILED.finditer(result.serial))
        value = efi_status.from_text(failed[-1].group(1)) if failed else None
        if value is not None:
            # Without the companion (the loader itself as \EFI\BOOT\BOOTX64.EFI), the firmware reports its exit.
            outcome = {"Kind": "Exit", "Status": value, "StatusName": efi_status.name(value), "Via": "firmware"}
        else:
            outcome = {"Kind": "Crash", "Detail": f"the boot image came back to the firmware ({result.stopped_on})"}
    elif result.timed_out:
        outcome = {"Kind": "Timeout"}
    elif result.debug_exit_code is not None:
        # Only the test kernel ends the machine through isa-debug-exit.
        outcome = {"Kind": "Kernel", "ExitCode": result.debug_exit_code,
                   "Report": result.debugcon.decode("latin-1")}
    elif result.shutdown_reason == "guest-shutdown":
        outcome = {"Kind": "Reset", "ResetType": "Shutdown"}
    elif result.shutdown_reason == "guest-reset":
        outcome = {"Kind": "Reset", "ResetType": "Cold"}  # QEMU does not tell a warm reset from a cold one
    else:
        outcome = {"Kind": "Crash", "ExitStatus": result.exit_status, "Detail": result.stderr.strip()}
    report["Outcome"] = outcome
    return report


def shot_file(shot, index):
    """The PNG a screenshot is kept in: one with a trigger gets its own file, the others the last screen."""
    if shot.get("AfterInput"):
        return scenario_input.shot_name(shot.get("Name", f"shot-{index}"))
    if "After" not in shot and "AfterDebugConsole" not in shot:
        return SCREEN_FILE
    slug = re.sub(r"[^a-z0-9]+", "-", str(shot.get("Name", "")).lower()).strip("-") or f"shot-{index}"
    return f"{slug}.png"


def _grab_when_seen(vm, shot, path, time_limit, missed):
    """Waits for the shot's trigger on the serial or the debug console, then grabs the screen."""
    if "After" in shot:
        seen = vm.wait_for_serial(shot["After"], timeout=time_limit)
    else:
        seen = vm.wait_for_debugcon(shot["AfterDebugConsole"], timeout=time_limit)
    if not seen:
        missed.append(shot.get("Name", "screen"))
        return
    time.sleep(float(shot.get("Delay", DEFAULT_SHOT_DELAY)))
    try:
        vm.screendump(path)
        settle_screenshot(vm, shot, path, time.monotonic() + time_limit)
    except Exception:  # the machine may end between the trigger and the grab; the check reports the missing file
        missed.append(shot.get("Name", "screen"))


SETTLE_PERIOD = 0.2


def settle_screenshot(vm, shot, path, deadline):
    """On QEMU a screenshot shows a moment the guest reaches in its own time (a window drawn, a dialog up, an
    animation moved on since an earlier shot): while its regions do not match yet, it is taken again a moment later,
    until the run's time limit or the machine's end. The last one taken is the one checked."""
    regions = shot.get("Regions", [])
    if not regions:
        return
    from PIL import Image
    while True:
        screens = {}
        for region in regions:
            earlier = region.get("Unlike")
            earlier_path = path.parent / shot_file({"Name": earlier, "After": ""}, 0) if earlier else None
            while earlier_path and not earlier_path.is_file() and time.monotonic() < deadline and vm.running:
                time.sleep(0.05)
            if earlier_path and earlier_path.is_file():
                with Image.open(earlier_path) as image:
                    screens[earlier] = image.convert("RGB")
        with Image.open(path) as image:
            screen = image.convert("RGB")
        if not shot_problems(shot.get("Name", "screen"), screen, regions, screens):
            return
        time.sleep(SETTLE_PERIOD)
        if time.monotonic() >= deadline or not vm.running:
            return
        try:
            vm.screendump(path)
        except Exception:
            return  # the machine has gone: the last screenshot stays


def _scan_when_held(vm, secrets, work, time_limit, outcome, release=True):
    """Waits for the test kernel or the restore stub to hold after its report, reads the guest's memory with the
    machine stopped, looks for the secrets in it, and (unless another thread does) lets the program go on."""
    if not vm.wait_for_debugcon(secrets_scan.HOLD_TEXT, timeout=time_limit):
        return
    started = time.monotonic()
    try:
        vm.pause()
        try:
            size = vm.memory_mib << 20
            outcome["Hits"] = [dataclasses.asdict(h) for h in secrets_scan.scan(
                lambda start, length: vm.read_physical(start, length, work / "memory.part"), size, secrets)]
            outcome["Bytes"] = size
            # The bytes around each copy, for whoever has to find out whose it is.
            outcome["Around"] = {f"{h['address']:#x}": vm.read_physical(max(0, h["address"] - 128), 256 + h["length"],
                                                                        work / "memory.part").hex()
                                 for h in outcome["Hits"][:16]}
        finally:
            vm.resume()
    except Exception as e:  # the check reports a scan that did not finish
        outcome["Error"] = f"{type(e).__name__}: {e}"
    if release:
        _end_hold(vm)
    outcome["Seconds"] = round(time.monotonic() - started, 1)


def _end_hold(vm):
    try:
        vm.send_key("spc")  # the program goes on to its exit
    except Exception:
        pass  # the machine has gone


def _release_after_shots(vm, waiters, time_limit):
    """Screenshots that wait for the debug console show what the test kernel or the restore stub finds on the
    screen: the program holds after its report until they (and a memory scan) are done, however slow the host."""
    if vm.wait_for_debugcon(secrets_scan.HOLD_TEXT, timeout=time_limit):
        for t in waiters:
            t.join()
        _end_hold(vm)


# ---- Network boots on QEMU: the NIC and server, the holds of the companion's transfers, the check ----

# What the companion prints when it holds a transfer for the harness, and the file that releases it; a hold
# inside a transfer ends with a key.
HOLD_LINE = "companion: tftp holding before {name} until {release} is on the server"
HOLD_INSIDE_LINE = "companion: tftp holding inside {name} until a key is pressed"
RELEASE_FILE = "EFI/velmar/release-{number}"
RAM_DISK_LINE = re.compile(r"Looking for RAM Disk path '([^']*)'")


def network_boot(staged):
    """The QEMU NIC and server of a network boot, or None."""
    return qemu.NetworkBoot(staged.network, stage.NETWORK_BOOT_FILE) if staged.network else None


def _serve_holds(vm, staged, grabbers, time_limit, missed):
    """Each hold in turn: when the companion holds before (or inside) its transfer, removes or cuts to nothing the
    files the hold names on the server, lets every screenshot with a trigger be taken (or missed), then puts the
    release file there (or presses a key)."""
    tftp = pathlib.Path(staged.network)
    for number, hold in enumerate(staged.holds, 1):
        release = RELEASE_FILE.format(number=number)
        line = HOLD_LINE.format(name=hold["Before"], release=release) if "Before" in hold else \
            HOLD_INSIDE_LINE.format(name=hold["During"])
        if not vm.wait_for_serial(line, timeout=time_limit):
            if vm.running:
                missed.append(f"network hold {number} ({hold.get('Before') or hold['During']})")
            return
        for name in hold["Remove"]:
            (tftp / name).unlink(missing_ok=True)
        for name in hold["Truncate"]:
            os.truncate(tftp / name, 0)
        for t in grabbers:
            t.join()
        if "During" in hold:
            vm.send_key("spc")
            continue
        (tftp / release).parent.mkdir(parents=True, exist_ok=True)
        (tftp / release).write_bytes(b"")


def check_network_boot(report, staged):
    """On QEMU, the kernel's view of a network boot against what the harness configured."""
    network = network_boot(staged)
    text = report.get("Outcome", {}).get("Report")
    if network is None or text is None:
        return []
    console = _lines(report.get("Console", ""))
    ram_disk = RAM_DISK_LINE.findall(console)
    size = None
    if ram_disk and "Error reading RAM disk" not in console:
        # The path's file part, after any device nodes the text shows.
        path = ram_disk[-1].rsplit(")/", 1)[-1].replace("\\", "/").strip("/")
        served = pathlib.Path(staged.network) / path
        size = served.stat().st_size if served.is_file() else None
    return netboot_check.check(testkernel_report.parse(text).device_tree, network, size)


def run_qemu(args, staged, time_limit, name, shots_wanted=(), inputs=(), secrets=None):
    """One QEMU run of the staged machine; with a TPM, a fresh swtpm lives exactly as long as the run (or, with
    `Tpm.StopAfter`, until that serial text shows: the firmware then meets a TPM that fails every command)."""
    if not staged.tpm:
        return _run_qemu_machine(args, staged, time_limit, name, shots_wanted, inputs, secrets, [])
    with swtpm.SoftwareTpm() as tpm:
        watch = None
        if staged.tpm_stop_after:
            def watch(vm):
                if vm.wait_for_serial(staged.tpm_stop_after, time_limit):
                    tpm.stop()
        return _run_qemu_machine(args, staged, time_limit, name, shots_wanted, inputs, secrets, tpm.qemu_args(),
                                 watch)


def _run_qemu_machine(args, staged, time_limit, name, shots_wanted, inputs, secrets, device_args, watch=None):
    drives = [qemu.Drive(d.image, boot=(i == staged.boot["Disk"] and not staged.network), interface=d.bus)
              for i, d in enumerate(staged.disks)]
    shots = pathlib.Path(args.screenshots).resolve() if args.screenshots else None
    options = dict(time_limit=time_limit, kvm=args.kvm, display=args.display,
                   serial_to_terminal=args.serial_to_terminal, stop_on_serial=[BACK_AT_FIRMWARE])
    extra = ["-rtc", f"base={QEMU_RTC_BASE}"]
    if staged.board:
        extra += ["-smbios", f"type=2,product={staged.board}"]
    if staged.hypervisor is not None:  # a later -cpu replaces the harness's own
        extra += ["-cpu", f"max,hypervisor={'on' if staged.hypervisor else 'off'}"]
    work = pathlib.Path(staged.work).resolve()
    triggered = [(s, work / shot_file(s, i)) for i, s in enumerate(shots_wanted) if shot_file(s, i) != SCREEN_FILE]
    for _, path in triggered:
        path.unlink(missing_ok=True)
    # Pictures the Input steps take are not grabbed on a trigger of their own.
    triggered = [(s, p) for s, p in triggered if not s.get("AfterInput")]
    hold_for_shots = any("AfterDebugConsole" in s for s, _ in triggered)
    if secrets is not None or hold_for_shots:  # the test kernel or restore stub holds after its report
        extra += ["-fw_cfg", f"name={secrets_scan.HOLD_FILE},string=1"]
    options["extra_args"] = extra + list(device_args)
    options["network"] = network_boot(staged)
    # Clicks need a pointer with absolute axes: a USB tablet, which the companion drives.
    options["tablet"] = any("Click" in step for step in inputs)
    options.update(scenario_input.machine_options(inputs, staged.graphics))
    options["screen_size"] = staged.screen_size
    options["icount"] = staged.icount
    options["secure_boot"] = staged.secure_boot
    if len(triggered) < len(shots_wanted):  # the screen as the guest powers off, for the Screenshots checks
        options["final_screenshot"] = pathlib.Path(staged.work).resolve() / SCREEN_FILE
    elif shots:
        options["final_screenshot"] = shots / f"{name}-final.png"
    if shots:
        options.update(screenshot_dir=shots / name, screenshot_every=SCREENSHOT_EVERY)
    missed = []
    with qemu.Qemu(staged.work, drives, **options) as vm:
        vm.start()  # from this thread, which outlives the run (QEMU dies with the thread that started it)
        grabbers = [threading.Thread(target=_grab_when_seen, args=(vm, s, p, time_limit, missed), daemon=True)
                    for s, p in triggered]
        for t in grabbers:
            t.start()
        if staged.holds:
            holder = threading.Thread(target=_serve_holds, args=(vm, staged, list(grabbers), time_limit, missed),
                                      daemon=True)
            holder.start()
            grabbers.append(holder)
        scanned = {}
        if secrets is not None:
            grabbers.append(threading.Thread(target=_scan_when_held, args=(vm, secrets, work, time_limit, scanned,
                                                                           not hold_for_shots), daemon=True))
            grabbers[-1].start()
        if hold_for_shots:
            grabbers.append(threading.Thread(target=_release_after_shots, args=(vm, list(grabbers), time_limit),
                                             daemon=True))
            grabbers[-1].start()
        if inputs:
            checked = {scenario_input.shot_name(s.get("Name")): s for s in shots_wanted if s.get("AfterInput")}
            deadline = time.monotonic() + time_limit

            def settle_input(name, path):  # an Input step's screenshot waits for what its Expect entry shows
                if scenario_input.shot_name(name) in checked:
                    settle_screenshot(vm, checked[scenario_input.shot_name(name)], path, deadline)
            grabbers.append(threading.Thread(target=scenario_input.run,
                                             args=(vm, inputs, work, time_limit, missed, settle_input), daemon=True))
            grabbers[-1].start()
        if watch:
            grabbers.append(threading.Thread(target=watch, args=(vm,), daemon=True))
            grabbers[-1].start()
        result = vm.wait()
        for t in grabbers:
            t.join()
    report = report_from_qemu(result)
    if missed:
        report["ScreenshotsMissed"] = missed
    if secrets is not None:
        report["SecretsScan"] = scanned
    (pathlib.Path(staged.work) / "report.json").write_text(json.dumps(report, indent=2) + "\n")
    text = report["Outcome"].get("Report")
    if text is not None and restore_report.START not in text:
        decoded = testkernel_report.summary(testkernel_report.parse(text))
        (pathlib.Path(staged.work) / "kernel-report.json").write_text(json.dumps(decoded, indent=2) + "\n")
    return report, result.stderr



def _lines(text):
    return text.replace("\r\n", "\n")


def default_host_build(work):
    """The host build a run belongs to when none is named: VELMAR_HOST_BUILD, else the CMake build directory
    that holds the work directory (ctest puts it there), else the tree's build/host when it exists."""
    if os.environ.get("VELMAR_HOST_BUILD"):
        return os.environ["VELMAR_HOST_BUILD"]
    for directory in pathlib.Path(work).resolve().parents:
        if (directory / "CMakeCache.txt").is_file() and (directory / "firmware" / "sim").is_dir():
            return str(directory)
    return str(ROOT / "build" / "host") if (ROOT / "build" / "host" / "CMakeCache.txt").is_file() else None


def check_kernel(expect, report, target):
    """The test kernel's report against the Expect block's `Kernel` dict; the entry contract always. simfw's
    call gate returns to the harness before the kernel runs: there the hand-off blocks it read from memory are
    checked, without what only the running kernel sees."""
    outcome = report.get("Outcome", {})
    text = outcome.get("Report")
    if text is None and target == "sim" and outcome.get("HandOff"):
        return testkernel_report.check_kernel(testkernel_report.parse_handoff(outcome["HandOff"]),
                                              expect.get("Kernel", {}), kernel_ran=False,
                                              firmware=outcome.get("Firmware"))
    if text is None:
        return ["the kernel left no report to check (only the test kernel under QEMU writes one)"] \
            if "Kernel" in expect and target != "sim" else []
    decoded = testkernel_report.parse(text)
    problems = testkernel_report.check_kernel(decoded, expect.get("Kernel", {}))
    console = report.get("Console", "")
    if target == "qemu" and testkernel_report.COMPANION_START in console:  # the firmware's tables, as it saw them
        problems += testkernel_report.check_firmware_tables(decoded, console)
    if outcome.get("ExitCode") is not None and decoded.exit_code is not None \
            and outcome["ExitCode"] != decoded.exit_code:
        problems.append(f"QEMU ended with code {outcome['ExitCode']:#x}, the report with {decoded.exit_code:#x}")
    return problems


def check_measurements(wanted, report, target, work):
    """The TPM's PCRs 9 and 12 and the event log against the harness's replay of the disk's files. On QEMU the
    test kernel read the PCRs and dumped the log copy the loader handed it; simfw reports its own TPM's state."""
    if target == "sim":
        tpm = report.get("Tpm")
        if tpm is None:
            return ["simfw reported no TPM"]
        pcrs = {int(k): bytes.fromhex(v) for k, v in tpm.get("Pcrs", {}).items()}
        log_bytes = bytes.fromhex(tpm["Log"]) if "Log" in tpm else None
        problems = []
    else:
        text = report.get("Outcome", {}).get("Report")
        if text is None:
            return ["the kernel left no report with PCR values"]
        decoded = testkernel_report.parse(text)
        pcrs = decoded.tpm_pcrs
        problems = [f"the kernel's PCR read failed: {e}" for e in decoded.tpm_errors]
        block = decoded.blocks.get("tpmlog")
        log_bytes = block.data if block is not None and block.complete and not block.truncated else None
    log = None
    if log_bytes is not None:
        try:
            log = measured_boot.parse_log(log_bytes)
        except (measured_boot.LogError, ValueError, IndexError) as e:
            return problems + [f"the event log: {e}"]
    problems += measured_boot.check(wanted, work, pcrs, log)
    for name, pcr in (("Pcr9SameAs", 9), ("Pcr12DiffersFrom", 12)):
        if name in wanted:
            other = json.loads((HERE / wanted[name] / "scenario.json").read_text())["Expect"]["Measurements"]
            mine, theirs = measured_boot.expected(wanted, work)[pcr][0], measured_boot.expected(other, work)[pcr][0]
            if (mine == theirs) != (pcr == 9):
                problems.append(f"PCR {pcr} {'differs from' if pcr == 9 else 'equals'} {wanted[name]}'s")
    return problems


def parse_colour(value):
    return int(value, 16) if isinstance(value, str) else int(value)


def region_rect(region, width, height):
    """The region's rectangle on a width x height screen: as written, or with "Centre" its corner's offset
    from the screen's centre (so one region fits any screen size the firmware picks)."""
    x, y, w, h = region["Rect"]
    if region.get("Centre"):
        x, y = width // 2 + x, height // 2 + y
    return x, y, w, h


def _compare_with_earlier(name, screen, earlier, region, rect):
    """A region that must have changed since an earlier screenshot of the same run (something that moves)."""
    x, y, w, h = rect
    if earlier is None or earlier.size != screen.size:
        return [f"{name}: no earlier screenshot {region['Unlike']!r} of the same size to compare with"]
    tolerance = region.get("Tolerance", 2)
    box = (x, y, x + w, y + h)
    changed = sum(1 for p, q in zip(screen.crop(box).getdata(), earlier.crop(box).getdata())
                  if any(abs(a - b) > tolerance for a, b in zip(p, q)))
    share = changed / (w * h)
    if share < region.get("Share", 1.0):
        return [f"{name}: {share:.0%} of {list(rect)} changed since {region['Unlike']}, "
                f"wanted {region.get('Share', 1.0):.0%}"]
    return []


def shot_problems(name, screen, regions, screens):
    """What differs between one screen and its regions; `screens` holds the earlier screenshots by name."""
    problems = []
    for region in regions:
        x, y, w, h = region_rect(region, screen.width, screen.height)
        if x < 0 or y < 0 or w <= 0 or h <= 0 or x + w > screen.width or y + h > screen.height:
            problems.append(f"{name}: region {[x, y, w, h]} lies outside the {screen.width}x{screen.height} screen")
            continue
        if "Unlike" in region:
            problems += _compare_with_earlier(name, screen, screens.get(region["Unlike"]), region, (x, y, w, h))
            continue
        colour = parse_colour(region["Colour"])
        want = ((colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF)
        tolerance = region.get("Tolerance", 2)
        pixels = list(screen.crop((x, y, x + w, y + h)).getdata())
        near = sum(1 for p in pixels if all(abs(a - b) <= tolerance for a, b in zip(p, want)))
        share = (len(pixels) - near if region.get("Differs") else near) / len(pixels)
        if share < region.get("Share", 1.0):
            sense = "unlike" if region.get("Differs") else "like"
            problems.append(f"{name}: {share:.0%} of {[x, y, w, h]} is {sense} {colour:06X}, "
                            f"wanted {region.get('Share', 1.0):.0%}")
    return problems


def check_screenshots(wanted, work, target):
    """Pixel regions of each screenshot against the Screenshots list of the Expect block. On simfw every
    screenshot is the last screen; on QEMU one with a trigger is its own file (see shot_file)."""
    if not wanted:
        return []
    try:
        from PIL import Image
    except ImportError as e:
        return [f"no screen to check ({e})"]
    problems = []
    screens = {}
    for index, shot in enumerate(wanted):
        name = shot.get("Name", "screen")
        path = pathlib.Path(work) / (SCREEN_FILE if target == "sim" else shot_file(shot, index))
        try:
            screen = Image.open(path).convert("RGB")
        except OSError as e:
            problems.append(f"{name}: no screen to check ({e})")
            continue
        screens[name] = screen
        problems += shot_problems(name, screen, shot.get("Regions", []), screens)
    return problems


def generated_made(work):
    """What the scenario's Generate tool recorded about the machine it made (its system.json "Made")."""
    try:
        return json.loads((pathlib.Path(work) / stage.GENERATED_DIR / "system.json").read_text()).get("Made") or {}
    except (OSError, ValueError):
        return {}


def check_restore(expect, report, target, work):
    """A hibernation resume: on QEMU the restore stub's report against the `Restore` block; on simfw, whose gate
    returns to the harness, that the jump went to the restore code the generated image names."""
    outcome = report.get("Outcome", {})
    if target == "sim":
        made = generated_made(work) if work is not None else {}
        if "Entry" not in made:
            return ["Restore needs a sleep image made by Generate (no Entry in its system.json)"]
        if outcome.get("Entry") != made["Entry"]:
            return [f"the jump went to {outcome.get('Entry')!r}, not to the restore code at {made['Entry']:#x}"]
        return [] if outcome.get("BootArgs") else ["the restore code got no image buffer page"]
    text = outcome.get("Report")
    if text is None:
        return ["the restore stub left no report"]
    decoded = restore_report.parse(text)
    if work is not None:
        (pathlib.Path(work) / "restore-report.json").write_text(json.dumps(
            {"Checks": decoded.checks, "Header": decoded.header, "Graphics": decoded.graphics,
             "Records": decoded.records, "ExitCode": decoded.exit_code, "Problems": decoded.problems}, indent=2) + "\n")
    return restore_report.check(decoded, expect["Restore"])


def check_sleep_image(wanted, work):
    """The sleep image on the disk after the run, against the `SleepImage` block."""
    made = generated_made(work)
    if "Extents" not in made:
        return ["SleepImage needs a sleep image made by Generate"]
    disk = pathlib.Path(work) / f"disk{made['Disk']}.img"
    original = (pathlib.Path(work) / stage.GENERATED_DIR / "sleep.bin").read_bytes()
    signature = parse_colour(wanted.get("Signature", hex(sleepimage.SIGNATURE_NOTE_SAVED)))
    if not wanted.get("Region", True):
        made = dict(made, Region=None)
    return [f"sleep image: {p}" for p in sleepimage.check_disk(disk, made, original, signature)]


def check_secrets(report, target):
    """The memory scan of a QEMU run against where each secret may lie (simfw runs are not scanned)."""
    if target != "qemu":
        return []
    scanned = report.get("SecretsScan")
    if not scanned or "Hits" not in scanned:
        why = (scanned or {}).get("Error", "neither the test kernel nor the restore stub held for it")
        return [f"no memory scan was made: {why}"]
    key_store = None
    text = report.get("Outcome", {}).get("Report")
    if text is not None and restore_report.START in text:
        # The restore stub's key-store block is the hand-off record's data, named by its physical address
        # (paging is off there); the report's last run counts.
        lines = _lines(text).split("\n")
        for line in lines[max((i for i, line in enumerate(lines) if line.strip() == restore_report.START), default=0):]:
            block = testkernel_report.LINE_BLOCK.match(line.strip())
            if block and block.group(1) == "keystore":
                key_store = (int(block.group(2), 16), int(block.group(4), 16))
            if restore_report.END.match(line.strip()):
                break
    elif text is not None:
        block = testkernel_report.parse(text).blocks.get("keystore")
        if block is not None:
            key_store = (block.address & testkernel_report.PHYSICAL_MASK, block.size)
    return secrets_scan.judge([secrets_scan.Hit(**h) for h in scanned["Hits"]], key_store)


def check(expect, report, target, work=None):
    """What differs between the Expect block and the report, as texts; empty when the run passed."""
    problems = []
    unknown = set(expect) - {"Console", "ConsoleAbsent", "Outcome", "Kernel", "Screenshots", "Restore",
                             "SleepImage", "NextStart", "SecretsScan", "Measurements"}
    if unknown:
        problems.append(f"Expect has keys this runner does not check: {sorted(unknown)}")
    console = _lines(report.get("Console", ""))
    position = 0
    for wanted in expect.get("Console", []):
        found = console.find(_lines(wanted), position)
        if found < 0:
            where = "appears only before an earlier expected line" if _lines(wanted) in console else "is missing"
            problems.append(f"console line {wanted!r} {where}")
        else:
            position = found + len(_lines(wanted))
    for unwanted in expect.get("ConsoleAbsent", []):
        if _lines(unwanted) in console:
            problems.append(f"console shows {unwanted!r}, which it must not")

    if work is not None:
        problems += check_screenshots(expect.get("Screenshots", []), work, target)
    if work is not None and "SleepImage" in expect:
        problems += check_sleep_image(expect["SleepImage"], work)
    if expect.get("SecretsScan"):
        problems += check_secrets(report, target)
    if work is not None and "Measurements" in expect:
        problems += check_measurements(expect["Measurements"], report, target, work)

    want = expect.get("Outcome")
    if want is None and ("Kernel" in expect or "Restore" in expect):
        want = {"Kind": "Kernel"}  # expectations on the kernel's report imply that the kernel ran
    got = report.get("Outcome", {})
    if want is None:
        return problems
    kind = want.get("Kind")
    if got.get("Kind") != kind:
        return problems + [f"outcome {json.dumps(got)}, expected kind {kind}"]
    extra = set(want) - {"Kind", "Status", "ResetType"}
    if extra:
        problems.append(f"Outcome has keys this runner does not check: {sorted(extra)}")
    if kind == "Exit" and "Status" in want:
        try:
            expected = efi_status.value(want["Status"])
        except ValueError as e:
            return problems + [str(e)]
        if got.get("Status") != expected:
            problems.append(f"exit status {got.get('StatusName', got.get('Status'))}, "
                            f"expected {efi_status.name(expected)}")
    if "Restore" in expect:
        problems += check_restore(expect, report, target, work)
    elif kind == "Kernel" or "Kernel" in expect:
        problems += check_kernel(expect, report, target)
    if kind == "Reset" and "ResetType" in want:
        same = got.get("ResetType") == want["ResetType"]
        if target == "qemu" and {got.get("ResetType"), want["ResetType"]} <= {"Cold", "Warm"}:
            same = True
        if not same:
            problems.append(f"reset {got.get('ResetType')}, expected {want['ResetType']}")
    return problems


def next_start(args, scenario, staged, time_limit, name):
    """Starts the machine once more after the first run: the same disks and the variable store as the first
    start left it, without the scenario's variables applied again, and checks the `NextStart` block's Expect.
    None when the first run's report holds no variable store to start from."""
    expect = scenario["Expect"]["NextStart"]
    work = pathlib.Path(staged.work)
    (work / "report.json").replace(work / "report-first.json")
    if args.target == "sim":
        first = json.loads((work / "report-first.json").read_text())
        if "Variables" not in first:
            return None  # this simfw-run does not report the variable store it ended with
        machine = json.loads(pathlib.Path(staged.machine_file).read_text())
        # A restart keeps only what is stored across it: the non-volatile variables.
        machine["Variables"] = [v for v in first["Variables"] if v.get("Attributes", 0) & 1]
        machine["Faults"] = []
        machine_file = work / "machine-next.json"
        machine_file.write_text(json.dumps(machine, indent=2) + "\n")
        report, _ = run_sim(args, dataclasses.replace(staged, machine_file=str(machine_file)), time_limit)
    else:
        # OVMF keeps its variables in the store file the first run wrote; the companion gets the description
        # it had (the firmware's own files among it) without the scenario's variables and SMC values, so only
        # what the loader left in the store is there.
        store = work / "OVMF_VARS.first.fd"
        shutil.copyfile(work / "OVMF_VARS.fd", store)
        plist = work / "machine-next.plist"
        description = plistlib.loads(pathlib.Path(staged.machine_file).read_bytes())
        for key in ("Variables", "SMC"):
            description.pop(key, None)
        plist.write_bytes(plistlib.dumps(description, sort_keys=True))
        esp = next(p for p in staged.disks[staged.boot["Disk"]].layout.partitions if p.kind == "esp")
        subprocess.run(["mcopy", "-o", "-i", f"{staged.disks[staged.boot['Disk']].image}@@{esp.offset}", str(plist),
                        "::/" + stage.MACHINE_PLIST_PATH], check=True, capture_output=True)
        template, qemu.OVMF_VARS = qemu.OVMF_VARS, str(store)
        try:
            report, _ = run_qemu(args, staged, time_limit, name, expect.get("Screenshots", []),
                                 [] if args.display else expect.get("Input", []))
        finally:
            qemu.OVMF_VARS = template
    # What a person does at the next start is part of the machine, not of what is expected of it.
    expect = {k: v for k, v in expect.items() if k != "Input"}
    return [f"next start: {p}" for p in check(expect, report, args.target, work)]


def main(argv=None):
    ap = argparse.ArgumentParser(description="Boot a scenario and check its outcome.")
    ap.add_argument("scenario")
    ap.add_argument("--target", choices=stage.TARGETS, required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--host-build")
    ap.add_argument("--efi-build")
    ap.add_argument("--companion", help="install this file as \\EFI\\BOOT\\BOOTX64.EFI (QEMU)")
    ap.add_argument("--screenshots", help="QEMU: a PNG every few seconds and one at the end, in this directory")
    ap.add_argument("--serial-to-terminal", action="store_true", help="show the console live")
    ap.add_argument("--display", action="store_true", help="QEMU: show the machine in a window")
    ap.add_argument("--kvm", action="store_true", help="QEMU: use KVM instead of TCG")
    ap.add_argument("--time-limit", type=float, help="seconds before the run is stopped")
    args = ap.parse_args(argv)

    name = pathlib.Path(args.scenario).resolve().name
    title = f"scenario {name} on {args.target}"
    try:
        scenario = stage.load_scenario(args.scenario)
    except stage.ScenarioError as e:
        print(f"{title}: FAIL: {e}")
        return FAIL
    if args.target not in scenario.get("Targets", stage.TARGETS):
        print(f"{title}: skipped, not one of its targets")
        return SKIP
    if not args.host_build:
        args.host_build = default_host_build(args.work)
    missing = missing_programs(args)
    if args.target == "qemu" and scenario.get("Tpm"):
        missing += swtpm.missing()
    if missing:
        if in_ci():
            print(f"{title}: FAIL: missing {', '.join(missing)}")
            return FAIL
        print(f"{title}: skipped, missing {', '.join(missing)}")
        return SKIP

    try:
        scenario_input.check(scenario.get("Input", []))
        scenario_input.check(scenario["Expect"].get("NextStart", {}).get("Input", []))
    except scenario_input.InputError as e:
        print(f"{title}: FAIL: {e}")
        return FAIL
    if args.target == "sim" and scenario.get("Input"):
        print(f"{title}: note: simfw takes no Input steps; they are left out")
    try:
        staged = stage.stage(args.scenario, args.target, args.work, args.host_build, args.efi_build,
                             args.companion, scenario)
    except stage.ScenarioError as e:
        print(f"{title}: FAIL: cannot stage: {e}")
        return FAIL
    for note in staged.notes:
        print(f"{title}: note: {note}")

    time_limit = args.time_limit or scenario.get("TimeLimit") or \
        (DISPLAY_TIME_LIMIT if args.display else DEFAULT_TIME_LIMIT[args.target])
    started = time.monotonic()
    if args.target == "sim":
        report, log = run_sim(args, staged, time_limit)
    else:
        inputs = scenario.get("Input", [])
        if inputs and args.display:
            print(f"{title}: note: a person is at the window; the scenario's Input steps are left to them")
            inputs = []
        secrets = None
        if scenario["Expect"].get("SecretsScan"):
            secrets = generated_made(staged.work).get("Secrets")
            if secrets is None:
                print(f"{title}: FAIL: SecretsScan needs a Generate tool that names its secrets")
                return FAIL
            try:
                secrets_scan.patterns(secrets)
            except ValueError as e:
                print(f"{title}: FAIL: {e}")
                return FAIL
        report, log = run_qemu(args, staged, time_limit, name, scenario["Expect"].get("Screenshots", []), inputs,
                               secrets)
    problems = check(scenario["Expect"], report, args.target, pathlib.Path(staged.work))
    if args.target == "qemu":
        problems += check_network_boot(report, staged)
    if not problems and "NextStart" in scenario["Expect"]:
        problems = next_start(args, scenario, staged, time_limit, name)
        if problems is None:
            print(f"{title}: skipped, simfw-run does not report the variable store a next start needs")
            return SKIP
    seconds = time.monotonic() - started
    if not problems:
        print(f"{title}: pass ({report['Outcome'].get('Kind')}, {seconds:.1f} s)")
        return PASS
    print(f"{title}: FAIL ({seconds:.1f} s)")
    for p in problems:
        print(f"  - {p}")
    if not args.serial_to_terminal:  # otherwise it is on the terminal already
        print("---- console ----")
        print(_lines(report.get("Console", "")).rstrip("\n"))
    print("---- outcome ----")
    print(json.dumps(report.get("Outcome"), indent=2))
    if log.strip():
        print("---- runner output ----")
        print(log.rstrip("\n"))
    print(f"(images, logs and the report are in {staged.work})")
    return FAIL


if __name__ == "__main__":
    sys.exit(main())

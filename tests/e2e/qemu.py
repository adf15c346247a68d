"""Boots disk images on QEMU with OVMF and reports what happened.

    with Qemu(work_dir, [Drive("disk0.img", boot=True)], time_limit=120) as vm:
        vm.start()
        vm.wait_for_serial("Shell>")
        vm.type_text("echo hi\\n")
        vm.screendump("shot.png")
        result = vm.wait()

The machine: q35, 2 GiB, `-cpu max` under TCG (KVM only when asked), OVMF's code read-only and a fresh copy of
its variable store per run, the disks on the chipset's AHCI controller (the device paths the simulated firmware
builds too) unless a drive asks for virtio or NVMe, the standard VGA, no network (unless a NetworkBoot is given), the serial port captured to a file, a QMP socket, an isa-debug-exit
device at port 0xf4 and an isa-debugcon at port 0xe9 captured to a file. `-no-reboot`, so a guest reset ends
the run as a power-off does, unless the run follows resets (follow_resets): the machine then starts again with
the same variable store, and the serial and debug-console logs go on in the same files.

Every run has a hard time limit, enforced by a watchdog thread; QEMU runs in its own process group, dies with
the Python process that started it (even when that is killed outright), and is killed at interpreter exit.
The kernel ties QEMU's life to the thread that called start(): call it from a thread that outlives the run.
"""
import atexit
import dataclasses
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ansi import AnsiStripper  # noqa: E402
from qmp import QmpClient, QmpError  # noqa: E402

QEMU = "qemu-system-x86_64"
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
# Secure Boot: OVMF's Secure Boot build with a copy of the variable store that enrols Debian's test key
# (PkKek-1-snakeoil, what the efi build signs with by default) and has Secure Boot on. Its variable flash may be
# written only from SMM, so the machine has SMM and the flash is marked secure.
SECURE_BOOT_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
SECURE_BOOT_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"
DEBUG_EXIT_PORT = 0xF4
DEBUGCON_PORT = 0xE9
AHCI_PORTS = 6  # q35's built-in controller: buses ide.0 .. ide.5


class QemuError(Exception):
    pass


# An NVMe disk is namespace 1 of its own controller, the n-th at this PCI slot plus n, with a fixed EUI-64, so
# that its device path (PciRoot(0x0)/Pci(slot,0x0)/NVMe(0x1,EUI)) is known before the run, as a sleep image's
# "boot-image" needs it.
NVME_PCI_SLOT = 0x10
NVME_EUI64 = 0x5645_4C4D_4152_0001


def nvme_device_args(drive, n, boot=""):
    return ["-device", f"nvme,id=nvme{n},serial=velmar-nvme{n},addr={NVME_PCI_SLOT + n:#x}",
            "-device", f"nvme-ns,drive=disk{drive},bus=nvme{n},nsid=1,eui64={NVME_EUI64 + n:#x}{boot}"]


@dataclasses.dataclass
class Drive:
    path: str
    boot: bool = False         # OVMF tries this disk first
    interface: str = "ahci"    # or "virtio", or "nvme" (its own controller, see NVME_PCI_SLOT)
    readonly: bool = False


@dataclasses.dataclass
class NetworkBoot:
    """A network boot on QEMU's user-mode network: its DHCP server gives the guest GUEST_ADDRESS and names
    `boot_file` on its built-in TFTP server (SERVER_ADDRESS), which serves `tftp_root`. The NIC is a virtio-net
    with no option ROM, so OVMF's own driver, network stack and PXE boot it; `restrict` keeps all traffic inside
    QEMU."""
    tftp_root: str
    boot_file: str
    mac: str = "52:54:00:4e:42:31"

    GUEST_ADDRESS = "10.0.2.15"
    SERVER_ADDRESS = "10.0.2.2"
    NETDEV = "net0"

    def args(self):
        return ["-netdev", f"user,id={self.NETDEV},restrict=on,tftp={_opt(pathlib.Path(self.tftp_root).resolve())},"
                           f"bootfile={_opt(self.boot_file)}",
                "-device", f"virtio-net-pci,netdev={self.NETDEV},mac={self.mac},romfile=,bootindex=0"]


@dataclasses.dataclass
class QemuResult:
    serial: str                  # the serial console as plain text (escape sequences gone, "\n" line ends)
    serial_raw: bytes            # what the guest wrote, as it wrote it
    debugcon: bytes              # what the guest wrote to the debug console port
    exit_status: int | None      # QEMU's exit status (negative: killed by that signal)
    debug_exit_code: int | None  # the value the guest wrote to isa-debug-exit, if that is how QEMU ended
    shutdown_reason: str | None  # QMP's reason for the first shutdown: "guest-shutdown", "guest-reset", ...
    timed_out: bool
    seconds: float
    stderr: str
    stopped_on: str | None = None  # the serial text that ended the run (see stop_on_serial)


def firmware_files(secure_boot=False):
    """The firmware's code and the variable store each run copies: the standard ones or the Secure Boot pair."""
    return (SECURE_BOOT_CODE, SECURE_BOOT_VARS) if secure_boot else (OVMF_CODE, OVMF_VARS)


def secure_boot_machine(secure_boot):
    """The -machine value and the extra options of a machine with or without Secure Boot."""
    if not secure_boot:
        return "q35", []
    return "q35,smm=on", ["-global", "driver=cfi.pflash01,property=secure,value=on"]


def missing_requirements(kvm=False, secure_boot=False):
    """What a run would need but this machine lacks, as texts for a skip message."""
    missing = []
    if shutil.which(QEMU) is None:
        missing.append(QEMU)
    for f in firmware_files(secure_boot):
        if not os.path.isfile(f):
            missing.append(f)
    if kvm and not os.access("/dev/kvm", os.R_OK | os.W_OK):
        missing.append("/dev/kvm")
    return missing


def decode_debug_exit(status, stderr=""):
    """isa-debug-exit ends QEMU with (value << 1) | 1. Status 1 is also QEMU's own error exit, told apart by the
    error message QEMU prints then."""
    if status is None or status <= 0 or status % 2 == 0:
        return None
    if status == 1 and f"{QEMU}:" in stderr:
        return None
    return status >> 1


def _opt(path):
    """A path inside a QEMU option list, where a comma is written twice."""
    return str(path).replace(",", ",,")


_live = set()
_live_lock = threading.Lock()


def _kill_all_at_exit():
    with _live_lock:
        runs = list(_live)
    for vm in runs:
        vm.kill()


atexit.register(_kill_all_at_exit)

# Printable characters typed as QEMU key codes: unshifted, and the ones that need shift.
_PLAIN_KEYS = {" ": "spc", "\n": "ret", "\t": "tab", "\b": "backspace", "\x1b": "esc", "-": "minus",
               "=": "equal", "[": "bracket_left", "]": "bracket_right", "\\": "backslash", ";": "semicolon",
               "'": "apostrophe", "`": "grave_accent", ",": "comma", ".": "dot", "/": "slash"}
_SHIFTED_KEYS = {"!": "1", "@": "2", "#": "3", "$": "4", "%": "5", "^": "6", "&": "7", "*": "8", "(": "9",
                 ")": "0", "_": "minus", "+": "equal", "{": "bracket_left", "}": "bracket_right", "|": "backslash",
                 ":": "semicolon", '"': "apostrophe", "~": "grave_accent", "<": "comma", ">": "dot", "?": "slash"}


def keys_for_char(ch):
    """The QEMU key codes pressed together to type `ch` on a US keyboard."""
    if "a" <= ch <= "z" or "0" <= ch <= "9":
        return [ch]
    if "A" <= ch <= "Z":
        return ["shift", ch.lower()]
    if ch in _PLAIN_KEYS:
        return [_PLAIN_KEYS[ch]]
    if ch in _SHIFTED_KEYS:
        base = _SHIFTED_KEYS[ch]
        return ["shift", _PLAIN_KEYS.get(base, base)]
    raise QemuError(f"no key types {ch!r}")


class Qemu:
    def __init__(self, work_dir, drives, *, time_limit=120.0, kvm=False, display=False, serial_to_terminal=False,
                 terminal=None, memory_mib=2048, final_screenshot=None, screenshot_dir=None,
                 screenshot_every=None, stop_on_serial=(), extra_args=(), tablet=False, network=None, graphics=True,
                 serial_input=False, secure_boot=False, follow_resets=False, screen_size=None, icount=None):
        """final_screenshot: keep QEMU up after the guest powers off or resets, grab the screen to this PNG
        file, then quit. screenshot_dir/screenshot_every: a PNG every so many seconds while the guest runs.
        stop_on_serial: compiled patterns; when one matches the plain serial text, the run ends there.
        tablet: an xHCI controller with a USB tablet, the pointer that click() drives.
        network: a NetworkBoot, the machine's NIC and the server it boots from (else no network).
        graphics: False leaves the standard VGA out, so OVMF has no graphics output and its console is the serial
        line alone. serial_input: the serial port takes input too, which type_serial() sends.
        secure_boot: OVMF's Secure Boot firmware with Secure Boot on (see SECURE_BOOT_CODE).
        follow_resets: no -no-reboot; a reset (the guest's, or reset() here) starts the machine again.
        screen_size: (width, height) the standard VGA offers as its preferred mode, which OVMF then sets.
        icount: the guest's clock counts executed instructions, 2**icount ns each, instead of following the
        host's, and jumps to the next timer deadline while the guest halts (-icount sleep=off): minutes of guest
        time at an idle screen pass in seconds, however busy the host."""
        self.work_dir = pathlib.Path(work_dir).resolve()
        self.drives = [d if isinstance(d, Drive) else Drive(str(d)) for d in drives]
        self.time_limit = float(time_limit)
        self.kvm = kvm
        self.display = display
        self.serial_to_terminal = serial_to_terminal
        self.terminal = terminal
        self.memory_mib = memory_mib
        self.final_screenshot = final_screenshot
        self.screenshot_dir = screenshot_dir
        self.screenshot_every = screenshot_every
        self.extra_args = list(extra_args)
        self.tablet = tablet
        self.network = network
        self.graphics = graphics
        self.screen_size = screen_size
        self.icount = icount
        self.serial_input = serial_input
        self._serial_socket = None
        self.secure_boot = secure_boot
        self.follow_resets = follow_resets
        self.stop_on_serial = list(stop_on_serial)
        self._stopped_on = None
        self._proc = None
        self._qmp = None
        self._timed_out = False
        self._started_at = None
        self._ended_at = None
        self._exited = threading.Event()
        self._serial_changed = threading.Condition()
        self._serial_raw = bytearray()
        self._serial_text = []
        self._threads = []
        self._screenshots = 0
        self._stderr = None
        self._stderr_text = None
        self._qmp_socket = None
        self._qmp_socket_dir = None
        ahci = [d for d in self.drives if d.interface == "ahci"]
        if len(ahci) > AHCI_PORTS:
            raise QemuError(f"at most {AHCI_PORTS} AHCI disks, not {len(ahci)}")
        if any(d.interface not in ("ahci", "virtio", "nvme") for d in self.drives):
            raise QemuError("a drive's interface is ahci, virtio or nvme")

    # Files of the run.
    @property
    def serial_log(self):
        return self.work_dir / "serial.log"

    @property
    def debugcon_log(self):
        return self.work_dir / "debugcon.log"

    @property
    def variable_store(self):
        """The run's copy of OVMF's variable flash, which QEMU writes through to (see ovmf_vars.py)."""
        return self.work_dir / "OVMF_VARS.fd"

    def _socket_path(self, name):
        """A Unix socket in the work directory, or in a new temporary one when that path would be too long."""
        path = self.work_dir / name
        if len(str(path)) >= 100:  # a Unix socket path must fit in 108 bytes
            path = pathlib.Path(tempfile.mkdtemp(prefix="velmar-sock-")) / name
        return path

    @property
    def qmp_socket(self):
        if self._qmp_socket is None:
            path = self._socket_path("qmp.sock")
            if path.parent != self.work_dir:
                self._qmp_socket_dir = path.parent
            self._qmp_socket = path
        return self._qmp_socket

    @property
    def pid(self):
        return self._proc.pid if self._proc else None

    def command_line(self):
        vars_copy = self.variable_store
        code, _ = firmware_files(self.secure_boot)
        machine, secure_boot_args = secure_boot_machine(self.secure_boot)
        args = [QEMU, "-machine", machine, "-m", str(self.memory_mib), "-cpu", "max",
                "-accel", "kvm" if self.kvm else "tcg", "-nodefaults", *self._screen_args(),
                *([] if self.follow_resets else ["-no-reboot"]),
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={_opt(vars_copy)}"]
        port = nvme = 0
        for i, d in enumerate(self.drives):
            ro = ",readonly=on" if d.readonly else ""
            args += ["-drive", f"if=none,id=disk{i},format=raw,file={_opt(pathlib.Path(d.path).resolve())}{ro}"]
            boot = ",bootindex=0" if d.boot else ""
            if d.interface == "ahci":
                args += ["-device", f"ide-hd,drive=disk{i},bus=ide.{port}{boot}"]
                port += 1
            elif d.interface == "nvme":
                args += nvme_device_args(i, nvme, boot)
                nvme += 1
            else:
                args += ["-device", f"virtio-blk-pci,drive=disk{i}{boot}"]
        args += [*self._serial_args(),
                 "-chardev", f"file,id=debugcon0,path={_opt(self.debugcon_log)}",
                 "-device", f"isa-debugcon,iobase={DEBUGCON_PORT:#x},chardev=debugcon0",
                 "-device", f"isa-debug-exit,iobase={DEBUG_EXIT_PORT:#x},iosize=0x04",
                 "-qmp", f"unix:{_opt(self.qmp_socket)},server=on,wait=off"]
        if self.tablet:
            args += ["-device", "qemu-xhci,id=xhci0", "-device", "usb-tablet,bus=xhci0.0"]
        if self.network:
            args += self.network.args()
        if not self.display:
            args += ["-display", "none"]
        if self.final_screenshot:
            args.append("-no-shutdown")
        if self.icount is not None:
            args += ["-icount", f"shift={self.icount},sleep=off"]
        return args + secure_boot_args + self.extra_args

    # The screen and the serial line: what a scenario without graphics, or one that types on the serial line,
    # changes about the machine.
    def _screen_args(self):
        if self.graphics and self.screen_size:
            width, height = self.screen_size
            return ["-vga", "none", "-device", f"VGA,xres={width},yres={height},vgamem_mb=64"]
        return ["-vga", "std" if self.graphics else "none"]

    @property
    def serial_socket(self):
        """The socket the serial port reads its input from (serial_input); its output still goes to serial.log."""
        if self._serial_socket is None:
            self._serial_socket = self._socket_path("serial-in.sock")
        return self._serial_socket

    def _serial_args(self):
        if not self.serial_input:
            return ["-chardev", f"file,id=serial0,path={_opt(self.serial_log)}", "-serial", "chardev:serial0"]
        # Output with nobody connected is dropped by the socket but still written to the log file.
        return ["-chardev", f"socket,id=serial0,path={_opt(self.serial_socket)},server=on,wait=off,"
                f"logfile={_opt(self.serial_log)}", "-serial", "chardev:serial0"]

    def type_serial(self, text, gap=0.05):
        """Types on the serial line as a terminal sends the keys: a line feed goes as a carriage return. Needs
        serial_input."""
        if not self.serial_input:
            raise QemuError("the serial line takes no input (serial_input=False)")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as line:
            line.connect(str(self.serial_socket))
            for ch in text:
                line.sendall(b"\r" if ch == "\n" else ch.encode("latin-1"))
                time.sleep(gap)  # the firmware polls the port; give it each key on its own

    def start(self):
        if self._proc:
            raise QemuError("already started")
        missing = missing_requirements(self.kvm, self.secure_boot)
        if missing:
            raise QemuError("missing: " + ", ".join(missing))
        self.work_dir.mkdir(parents=True, exist_ok=True)
        for f in (self.serial_log, self.debugcon_log, self.qmp_socket):
            f.unlink(missing_ok=True)
        shutil.copyfile(firmware_files(self.secure_boot)[1], self.work_dir / "OVMF_VARS.fd")
        cmd = self.command_line()
        # QEMU must not outlive us even when we are killed outright: the kernel sends it SIGKILL then.
        if shutil.which("setpriv"):
            cmd = ["setpriv", "--pdeathsig", "KILL", "--"] + cmd
        self._stderr = open(self.work_dir / "qemu.stderr", "w+b")
        with _live_lock:
            _live.add(self)
        self._started_at = time.monotonic()
        self._proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._stderr, stderr=self._stderr,
                                      start_new_session=True)
        for target, name in ((self._watchdog, "qemu-watchdog"), (self._tail_serial, "qemu-serial")):
            t = threading.Thread(target=target, name=name, daemon=True)
            t.start()
            self._threads.append(t)
        try:
            self._qmp = QmpClient(self.qmp_socket, connect_timeout=min(30.0, self.time_limit),
                                  alive=lambda: self._proc.poll() is None)
        except QmpError:
            if self._proc.poll() is None and not self._timed_out:
                self.kill()
                raise
            # QEMU ended before it talked to us (bad arguments, or a very short time limit): wait() reports it.
        return self

    def _watchdog(self):
        try:
            self._proc.wait(timeout=max(0.0, self._started_at + self.time_limit - time.monotonic()))
        except subprocess.TimeoutExpired:
            self._timed_out = True
            self._kill_group()
            self._proc.wait()
        self._ended_at = time.monotonic()
        self._exited.set()

    def _tail_serial(self):
        stripper = AnsiStripper()
        handle = None
        while True:
            done = self._exited.is_set()  # read once more after QEMU has gone: the file then is complete
            if handle is None and self.serial_log.exists():
                handle = open(self.serial_log, "rb")
            chunk = handle.read() if handle else b""
            text = stripper.feed(chunk) if chunk else ""
            if done:
                text += stripper.finish()
            if chunk or text:
                with self._serial_changed:
                    self._serial_raw += chunk
                    self._serial_text.append(text)
                    self._serial_changed.notify_all()
                if text and self.serial_to_terminal:
                    out = self.terminal or sys.stdout
                    out.write(text)
                    out.flush()
                if text and self.stop_on_serial and self._stopped_on is None:
                    whole = self.serial_text()
                    for pattern in self.stop_on_serial:
                        m = pattern.search(whole)
                        if m:
                            self._stopped_on = m.group(0)
                            self._kill_group()
                            break
            if done:
                break
            self._exited.wait(0.05)
        if handle:
            handle.close()
        with self._serial_changed:
            self._serial_changed.notify_all()

    def _kill_group(self):
        try:
            os.killpg(self._proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def serial_text(self):
        with self._serial_changed:
            return "".join(self._serial_text)

    def wait_for_serial(self, text, timeout=None):
        """Waits until `text` shows in the plain serial text; False if QEMU ends or `timeout` passes first."""
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._serial_changed:
            while True:
                if text in "".join(self._serial_text):
                    return True
                if not self._threads[1].is_alive():
                    return False
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._serial_changed.wait(0.2 if left is None else min(0.2, left))

    def debugcon_text(self):
        return self.debugcon_log.read_bytes().decode("latin-1") if self.debugcon_log.exists() else ""

    def wait_for_debugcon(self, text, timeout=None):
        """Waits until the debug console shows text (a string or a compiled pattern); the match, or None."""
        deadline = time.monotonic() + (timeout if timeout is not None else self.time_limit)
        while time.monotonic() < deadline:
            log = self.debugcon_text()
            found = text.search(log) if hasattr(text, "search") else (text if text in log else None)
            if found:
                return found
            if not self.running:
                return None
            time.sleep(0.02)  # a screenshot taken on a line may have only a moment before the screen changes
        return None

    def qmp(self, name, **arguments):
        if self._qmp is None:
            raise QemuError("no QMP connection")
        return self._qmp.command(name, **arguments)

    def screendump(self, path):
        path = pathlib.Path(path).resolve()
        path.parent.mkdir(parents=True, exist_ok=True)
        self.qmp("screendump", filename=str(path), format="png")
        return path

    def reset(self):
        """The machine's reset button: the guest starts again from the firmware."""
        self.qmp("system_reset")

    def pause(self):
        self.qmp("stop")

    def resume(self):
        self.qmp("cont")

    def read_physical(self, start, length, path):
        """Guest physical memory [start, start + length) as bytes, through a file QEMU writes (pmemsave)."""
        path = pathlib.Path(path).resolve()
        self.qmp("pmemsave", val=start, size=length, filename=str(path), timeout=120.0)
        try:
            return path.read_bytes()
        finally:
            path.unlink(missing_ok=True)

    def send_key(self, *keys, hold_ms=80):
        """Presses the QEMU key codes together ("ret"; "shift", "a"; "ctrl", "alt", "delete")."""
        self.qmp("send-key", keys=[{"type": "qcode", "data": k} for k in keys], **{"hold-time": hold_ms})

    def key_down(self, key):
        self._key_event(key, True)

    def key_up(self, key):
        self._key_event(key, False)

    def _key_event(self, key, down):
        self.qmp("input-send-event", events=[{"type": "key", "data": {"down": down,
                                                                      "key": {"type": "qcode", "data": key}}}])

    def move_pointer(self, x, y, width, height):
        """Puts the tablet's pointer at pixel (x, y) of a width x height screen (absolute axes run 0..0x7fff)."""
        self.qmp("input-send-event", events=[
            {"type": "abs", "data": {"axis": "x", "value": int(x * 0x7FFF / max(width - 1, 1))}},
            {"type": "abs", "data": {"axis": "y", "value": int(y * 0x7FFF / max(height - 1, 1))}}])

    def click(self, x, y, width, height, button="left", hold_s=0.06):
        """Moves the tablet's pointer there and presses and releases the button (a short press is a click)."""
        self.move_pointer(x, y, width, height)
        time.sleep(hold_s)
        self.qmp("input-send-event", events=[{"type": "btn", "data": {"down": True, "button": button}}])
        time.sleep(hold_s)
        self.qmp("input-send-event", events=[{"type": "btn", "data": {"down": False, "button": button}}])

    def type_text(self, text, gap=0.05):
        for ch in text:
            self.send_key(*keys_for_char(ch))
            time.sleep(gap)  # the guest polls its keyboard; give it each key on its own

    def quit(self):
        try:
            self.qmp("quit")
        except (QmpError, QemuError):
            self._kill_group()

    def wait(self):
        """Runs to the end (guest power-off, reset, debug exit, quit or time limit) and returns the result."""
        if self._proc is None:
            raise QemuError("not started")
        next_shot = time.monotonic() + (self.screenshot_every or 0)
        try:
            while not self._exited.wait(0.1):
                if self._qmp and self.final_screenshot and self._qmp.events("SHUTDOWN"):
                    self._grab(self.final_screenshot)
                    self.quit()
                    self._exited.wait(10)
                    break
                if self.screenshot_dir and self.screenshot_every and time.monotonic() >= next_shot:
                    next_shot += self.screenshot_every
                    self._grab(pathlib.Path(self.screenshot_dir) / f"shot-{self._screenshots:03d}.png")
                    self._screenshots += 1
            self._exited.wait()
        finally:
            self._finish_threads()
        return self.result()

    def _grab(self, path):
        try:
            self.screendump(path)
        except (QmpError, QemuError):
            pass  # the guest may end between our check and the request

    def _finish_threads(self):
        for t in self._threads:
            t.join()
        if self._qmp:
            self._qmp.close()
        if self._stderr_text is None:
            self._stderr.seek(0)
            self._stderr_text = self._stderr.read().decode("utf-8", "replace")
            self._stderr.close()
            self.qmp_socket.unlink(missing_ok=True)
            if self._qmp_socket_dir:
                shutil.rmtree(self._qmp_socket_dir, ignore_errors=True)
            if self._serial_socket is not None:
                self._serial_socket.unlink(missing_ok=True)
                if self._serial_socket.parent != self.work_dir:
                    shutil.rmtree(self._serial_socket.parent, ignore_errors=True)
        with _live_lock:
            _live.discard(self)

    def result(self):
        """The outcome of a finished run."""
        if not self._exited.is_set():
            raise QemuError("QEMU is still running")
        self._finish_threads()
        stderr = self._stderr_text
        status = self._proc.returncode
        reasons = [e.get("data", {}).get("reason") for e in (self._qmp.events("SHUTDOWN") if self._qmp else [])]
        debugcon = self.debugcon_log.read_bytes() if self.debugcon_log.exists() else b""
        text = self.serial_text()
        (self.work_dir / "serial.txt").write_text(text)
        return QemuResult(serial=text, serial_raw=bytes(self._serial_raw), debugcon=debugcon, exit_status=status,
                          debug_exit_code=None if self._timed_out or self._stopped_on
                          else decode_debug_exit(status, stderr),
                          shutdown_reason=reasons[0] if reasons else None, timed_out=self._timed_out,
                          seconds=(self._ended_at or time.monotonic()) - self._started_at, stderr=stderr,
                          stopped_on=self._stopped_on)

    def kill(self):
        """Ends QEMU now (idempotent); the threads and the socket are cleaned up."""
        if self._proc is None:
            return
        if self._proc.poll() is None:
            self._kill_group()
        self._proc.wait()
        self._exited.wait()
        self._finish_threads()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        return False


def run(work_dir, drives, **options):
    """Boots and waits for the end: the common case of a scenario that needs no input."""
    with Qemu(work_dir, drives, **options) as vm:
        vm.start()
        return vm.wait()

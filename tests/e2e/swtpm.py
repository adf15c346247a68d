"""A software TPM 2.0 for one QEMU run: Debian's swtpm over a Unix socket, in a temporary directory of its own.

    with SoftwareTpm() as tpm:
        vm = Qemu(work, drives, extra_args=tpm.qemu_args())
        ...

The TPM starts fresh (no state) each run and is stopped, and its directory removed, when the block ends, when the
Python process that started it exits, and (through its parent-death signal) when that process is killed outright.
"""
import atexit
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

SWTPM = "swtpm"
SOCKET_WAIT_S = 30.0

_live = set()
_live_lock = threading.Lock()


def _stop_all_at_exit():
    with _live_lock:
        tpms = list(_live)
    for tpm in tpms:
        tpm.stop()


atexit.register(_stop_all_at_exit)


def missing():
    return [] if shutil.which(SWTPM) else [SWTPM]


class SoftwareTpm:
    def __init__(self):
        self.directory = None
        self._proc = None

    @property
    def socket(self):
        return self.directory / "sock"

    def start(self):
        # /tmp keeps the socket path well inside the 108 bytes a Unix socket name may have.
        self.directory = pathlib.Path(tempfile.mkdtemp(prefix="velmar-tpm-"))
        cmd = [SWTPM, "socket", "--tpm2", "--tpmstate", f"dir={self.directory}",
               "--ctrl", f"type=unixio,path={self.socket}", "--log", f"file={self.directory / 'swtpm.log'}"]
        if shutil.which("setpriv"):
            cmd = ["setpriv", "--pdeathsig", "KILL", "--"] + cmd
        with _live_lock:
            _live.add(self)
        self._proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + SOCKET_WAIT_S
        while not self.socket.exists():
            if self._proc.poll() is not None:
                message = self._proc.stderr.read().decode(errors="replace").strip()
                self.stop()
                raise RuntimeError(f"swtpm ended at once: {message}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("swtpm made no socket")
            time.sleep(0.05)
        return self

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-crb,tpmdev=tpm0"]

    def stop(self):
        """Ends swtpm (idempotent) and removes its directory."""
        if self._proc is not None:
            if self._proc.poll() is None:
                try:
                    os.killpg(self._proc.pid, signal.SIGTERM)
                    self._proc.wait(timeout=5)
                except (ProcessLookupError, subprocess.TimeoutExpired):
                    try:
                        os.killpg(self._proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    self._proc.wait()
            self._proc.stderr.close()
            self._proc = None
        with _live_lock:
            _live.discard(self)
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    @property
    def running(self):
        return self._proc is not None and self._proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

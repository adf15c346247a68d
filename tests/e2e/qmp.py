"""A small client for QEMU's machine protocol (QMP) over a Unix socket.

One reader thread takes every message off the socket: replies go to the command that is waiting for them,
events are kept in order so that a caller can ask whether (and why) the guest shut down.
"""
import json
import queue
import socket
import threading
import time


class QmpError(Exception):
    pass


class QmpClient:
    def __init__(self, path, connect_timeout=10.0, alive=lambda: True):
        """Connects to the socket QEMU listens on; `alive` says whether waiting still makes sense."""
        deadline = time.monotonic() + connect_timeout
        while True:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(str(path))
                break
            except (FileNotFoundError, ConnectionRefusedError):
                sock.close()
                if time.monotonic() > deadline or not alive():
                    raise QmpError(f"no QMP socket at {path}") from None
                time.sleep(0.05)
        self._sock = sock
        self._file = sock.makefile("rb")
        self._replies = queue.Queue()
        self._events = []
        self._events_changed = threading.Condition()
        self._closed = False
        self._lock = threading.Lock()
        self._next_id = 0
        self._reader = threading.Thread(target=self._read, name="qmp-reader", daemon=True)
        self._reader.start()
        try:
            greeting = self._replies.get(timeout=connect_timeout)
        except queue.Empty:
            greeting = None
        if not greeting or "QMP" not in greeting:
            self.close()
            raise QmpError(f"unexpected QMP greeting {greeting!r}")
        self.command("qmp_capabilities")

    def _read(self):
        try:
            for line in self._file:
                try:
                    msg = json.loads(line)
                except ValueError:
                    continue
                if "event" in msg:
                    with self._events_changed:
                        self._events.append(msg)
                        self._events_changed.notify_all()
                else:
                    self._replies.put(msg)
        except (OSError, ValueError):
            pass
        finally:
            with self._events_changed:
                self._closed = True
                self._events_changed.notify_all()
            self._replies.put(None)

    @property
    def closed(self):
        return self._closed

    def events(self, name=None):
        with self._events_changed:
            return [e for e in self._events if name is None or e["event"] == name]

    def wait_event(self, name, timeout):
        """The first event called `name`, waiting up to `timeout` seconds; None if none came."""
        deadline = time.monotonic() + timeout
        with self._events_changed:
            while True:
                for e in self._events:
                    if e["event"] == name:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._events_changed.wait(left)

    def command(self, name, timeout=30.0, **arguments):
        with self._lock:
            if self._closed:
                raise QmpError(f"{name}: QEMU has gone")
            self._next_id += 1
            msg = {"execute": name, "id": self._next_id}
            if arguments:
                msg["arguments"] = arguments
            try:
                self._sock.sendall(json.dumps(msg).encode() + b"\n")
            except OSError as e:
                raise QmpError(f"{name}: {e}") from None
            while True:
                try:
                    reply = self._replies.get(timeout=timeout)
                except queue.Empty:
                    raise QmpError(f"{name}: no reply in {timeout} s") from None
                if reply is None:
                    raise QmpError(f"{name}: QEMU closed the connection")
                if reply.get("id") != self._next_id:
                    continue  # a late reply to a command that timed out
                if "error" in reply:
                    raise QmpError(f"{name}: {reply['error'].get('desc', reply['error'])}")
                return reply.get("return")

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._file.close()

"""A Kestro server with its web front on loopback, for the tests of tests/web, and a small
HTTP/1.1 client over plain sockets, so that a test sees the exact status, headers and bytes of
every answer, sends requests no polite client would, and chooses the loopback address it
comes from.

The server runs as tests/e2e/harness.cpp runs it: headless, on the simulated connection
service, in a home, runtime and configuration folder of its own, with nothing of the caller's
environment but what is set here.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SERVER_IP = "127.0.0.1"
READY_TIMEOUT = 15.0  # seconds for a start-up, a busy machine included
ANSWER_TIMEOUT = 10.0  # seconds for an answer that should come at once
# Seconds between two looks at a condition that announces itself by no event, as QTRY_VERIFY
# looks; the deadline, not this, decides how long a wait may take.
LOOK_INTERVAL = 0.05


def wait_until(condition, what, timeout=ANSWER_TIMEOUT, retry_on=()):
    """Looks at `condition` until it returns something true, which it returns, and fails
    naming `what` after `timeout` seconds. For conditions that announce themselves by no event
    the test could wait on (a port that begins to listen, a record another process writes);
    an exception of `retry_on` counts as "not yet"."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = condition()
            if value:
                return value
            last = value
        except retry_on as e:
            last = e
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}; last: {last!r}")
        time.sleep(LOOK_INTERVAL)


def url_host(address):
    """An address as a URL and a Host header write it: an IPv6 one in brackets."""
    return f"[{address}]" if ":" in address else address


def free_port(kind, address=SERVER_IP):
    """A port that is free on `address` now, for TCP (socket.SOCK_STREAM) or UDP."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, kind) as probe:
        probe.bind((address, 0))
        return probe.getsockname()[1]


class Response:
    """One HTTP answer: status, headers (names in lower case, each with its list of values)
    and the body as it came (chunks joined)."""

    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name):
        """The value of a header sent once; None when absent. Sent twice, it is a fault."""
        values = self.headers.get(name.lower(), [])
        if len(values) > 1:
            raise AssertionError(f"header {name} sent {len(values)} times: {values}")
        return values[0] if values else None

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return f"<{self.status} {self.reason} {self.headers} {self.body[:300]!r}>"


class Closed(Exception):
    """The server closed the connection (or reset it) before a whole answer came."""


class Reader:
    """Reads an HTTP/1.1 answer from a socket, each read bounded by a deadline."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no answer in time")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except socket.timeout as e:
            raise TimeoutError("no answer in time") from e
        except ConnectionResetError as e:
            raise Closed("connection reset") from e
        if not data:
            raise Closed("connection closed")
        self.buffer += data

    def line(self, deadline):
        while b"\r\n" not in self.buffer:
            self._fill(deadline)
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def exactly(self, count, deadline):
        while len(self.buffer) < count:
            self._fill(deadline)
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def some(self, deadline):
        """Whatever has come, at least one byte."""
        if not self.buffer:
            self._fill(deadline)
        data, self.buffer = self.buffer, b""
        return data

    def head(self, deadline):
        """Status line and headers: (status, reason, headers)."""
        status_line = self.line(deadline).decode("latin-1")
        version, status, *reason = status_line.split(" ", 2)
        if not version.startswith("HTTP/1."):
            raise AssertionError(f"not an HTTP answer: {status_line!r}")
        headers = {}
        while True:
            line = self.line(deadline).decode("latin-1")
            if not line:
                break
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return int(status), (reason[0] if reason else ""), headers

    def chunks(self, deadline):
        """The decoded pieces of a chunked body, as they come."""
        while True:
            size = int(self.line(deadline).split(b";")[0], 16)
            if size == 0:
                while self.line(deadline):  # trailers
                    pass
                return
            yield self.exactly(size, deadline)
            self.line(deadline)

    def body(self, method, status, headers, deadline):
        if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return b""
        if "chunked" in ",".join(headers.get("transfer-encoding", [])).lower():
            return b"".join(self.chunks(deadline))
        if "content-length" in headers:
            return self.exactly(int(headers["content-length"][0]), deadline)
        data = self.buffer
        self.buffer = b""
        while True:
            try:
                self._fill(deadline)
            except Closed:
                return data + self.buffer
            data += self.buffer
            self.buffer = b""


def connect(port, source=None, address=SERVER_IP):
    """A TCP connection to the web front at `address`, from the loopback address `source` when
    given."""
    sock = socket.create_connection((address, port), timeout=ANSWER_TIMEOUT,
                                    source_address=(source, 0) if source else None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def request_bytes(method, path, host, headers=(), body=None):
    """The bytes of a request. `host` None leaves out the Host header; `headers` are
    (name, value) pairs sent as given. A body gets a Content-Length unless `headers` has
    Transfer-Encoding."""
    lines = [f"{method} {path} HTTP/1.1"]
    if host is not None:
        lines.append(f"Host: {host}")
    names = {name.lower() for name, _ in headers}
    lines += [f"{name}: {value}" for name, value in headers]
    if body is not None and "transfer-encoding" not in names and "content-length" not in names:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


def exchange(sock, data, method="GET", timeout=ANSWER_TIMEOUT):
    """Sends `data` on an open connection and reads one answer."""
    sock.sendall(data)
    deadline = time.monotonic() + timeout
    reader = Reader(sock)
    status, reason, headers = reader.head(deadline)
    return Response(status, reason, headers, reader.body(method, status, headers, deadline))


def expect_closed_without_answer(sock, timeout=ANSWER_TIMEOUT):
    """Waits until the server closes or resets `sock`; returns what it sent before (b"" when
    nothing). A TimeoutError when the connection stays open."""
    deadline = time.monotonic() + timeout
    received = b""
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("the connection stayed open")
        sock.settimeout(remaining)
        try:
            data = sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            return received
        except socket.timeout as e:
            raise TimeoutError("the connection stayed open") from e
        if not data:
            return received
        received += data


class Event:
    def __init__(self, name, data, received_at):
        self.name = name
        self.data = data
        self.received_at = received_at  # time.time() when its last line came

    def json(self):
        return json.loads(self.data)

    def __repr__(self):
        return f"<event {self.name}: {self.data[:200]}>"


class EventStream:
    """GET /api/events on a connection of its own; next_event() reads them as they come."""

    def __init__(self, port, host, source=None, headers=(), timeout=ANSWER_TIMEOUT,
                 address=SERVER_IP):
        self.sock = connect(port, source, address)
        self.sock.sendall(request_bytes("GET", "/api/events", host,
                                        [("Accept", "text/event-stream")] + list(headers)))
        self.reader = Reader(self.sock)
        deadline = time.monotonic() + timeout
        self.status, _, self.headers = self.reader.head(deadline)
        self.chunked = "chunked" in ",".join(self.headers.get("transfer-encoding", [])).lower()
        self.pending = b""
        self.comments = []

    def close(self):
        self.sock.close()

    def _more(self, deadline):
        if not self.chunked:
            return self.reader.some(deadline)
        size = int(self.reader.line(deadline).split(b";")[0], 16)
        if size == 0:
            raise Closed("the event stream ended")
        data = self.reader.exactly(size, deadline)
        self.reader.line(deadline)
        return data

    def next_event(self, timeout=ANSWER_TIMEOUT):
        """The next event; comment lines are kept in self.comments. TimeoutError when none
        comes in time."""
        deadline = time.monotonic() + timeout
        name, data = "message", []
        while True:
            while b"\n" not in self.pending:
                self.pending += self._more(deadline)
            raw, self.pending = self.pending.split(b"\n", 1)
            line = raw.decode("utf-8").rstrip("\r")
            if not line:
                if data:
                    return Event(name, "\n".join(data), time.time())
                name = "message"
                continue
            if line.startswith(":"):
                self.comments.append(line)
                continue
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "event":
                name = value
            elif field == "data":
                data.append(value)

    def wait_for(self, predicate, timeout=ANSWER_TIMEOUT):
        """Reads events until one satisfies `predicate`; returns it and the events before."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            event = self.next_event(max(0.0, deadline - time.monotonic()))
            if predicate(event):
                return event, seen
            seen.append(event)


class Server:
    """One `kestro /server` with its web front on SERVER_IP, in a temporary home."""

    def __init__(self, binary, phonebook=None, env=None, arguments=(), usage_db=True,
                 ready_source=None, address=SERVER_IP):
        """`ready_source`: the loopback address the readiness check comes from, for a server
        that admits only some. `address`: the loopback address (of either family) the server
        binds, both its datagram port and its web front."""
        self.binary = os.path.abspath(binary)
        self.home = tempfile.mkdtemp(prefix="kestro-web-")
        os.chmod(self.home, 0o700)
        self.runtime_dir = os.path.join(self.home, "run")
        self.config_dir = os.path.join(self.home, "config")
        for folder in (self.runtime_dir, self.config_dir):
            os.mkdir(folder, 0o700)
        self.port = free_port(socket.SOCK_STREAM, address)
        self.udp_port = free_port(socket.SOCK_DGRAM, address)
        self.address = address
        self.host = f"{url_host(address)}:{self.port}"
        self.usage_db = os.path.join(self.home, "usage.sqlite") if usage_db else None
        self.arguments = list(arguments)
        self.ready_source = ready_source
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": self.config_dir,
            "QT_QPA_PLATFORM": "offscreen",
            "KESTRO_RAS": "sim",
            "KESTRO_PORT": str(self.udp_port),
            "KESTRO_BIND": address,
            "KESTRO_WEB": self.host,
            "KESTRO_USAGE_DB": self.usage_db or "none",
            "LANG": "en_US.UTF-8",
            "LC_ALL": "en_US.UTF-8",
        }
        if phonebook is not None:
            self.env["KESTRO_PHONEBOOK"] = self.write_file("phonebook.txt", phonebook)
        self.env.update(env or {})
        self.process = None
        self.out_path = os.path.join(self.home, "server.out")
        self.err_path = os.path.join(self.home, "server.err")

    def write_file(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def start(self):
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen([self.binary, "/server"] + self.arguments,
                                            env=self.env, cwd=self.home, stdout=out,
                                            stderr=err, stdin=subprocess.DEVNULL)

    def wait_ready(self, timeout=READY_TIMEOUT):
        """Waits until GET /healthz answers 200."""
        def answered():
            if self.process.poll() is not None:
                raise AssertionError(f"the server ended with status {self.process.returncode}"
                                     + self.transcript())
            return self.get("/healthz", source=self.ready_source, timeout=1.0).status == 200
        try:
            wait_until(answered, "/healthz", timeout, retry_on=(OSError, Closed, TimeoutError))
        except AssertionError as e:
            raise AssertionError(f"the web front never answered: {e}" + self.transcript()) from e

    def stop(self):
        """Ends the server as the service manager does; it must end cleanly, with status 0
        (under the sanitizers: without a finding or a leak)."""
        status = 0
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                status = self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                status = "none: it did not end within 10 s of SIGTERM"
        try:
            if status != 0:
                raise AssertionError(f"the server's exit status on SIGTERM was {status}"
                                     + self.transcript())
        finally:
            shutil.rmtree(self.home, ignore_errors=True)

    def transcript(self):
        parts = []
        for label, path in (("stdout", self.out_path), ("stderr", self.err_path)):
            try:
                with open(path, "rb") as f:
                    text = f.read()[-4000:].decode("utf-8", "replace")
            except OSError:
                text = ""
            parts.append(f"\n--- server {label} ---\n{text}")
        return "".join(parts)

    def command(self, *arguments, env=None):
        """Runs `kestro ARGUMENTS` with the server's environment (plus `env`)."""
        return subprocess.run([self.binary] + list(arguments), env={**self.env, **(env or {})},
                              cwd=self.home, capture_output=True, timeout=30)

    def request(self, method, path, headers=(), body=None, source=None, host=None,
                timeout=ANSWER_TIMEOUT, address=None):
        """One request on a connection of its own, closed after the answer. `host` defaults
        to the server's address and port, `address` (the one connected to) to the server's;
        headers are (name, value) pairs."""
        with connect(self.port, source, address or self.address) as sock:
            data = request_bytes(method, path, self.host if host is None else host,
                                 list(headers) + [("Connection", "close")], body)
            return exchange(sock, data, method, timeout)

    def get(self, path, headers=(), **kwargs):
        return self.request("GET", path, headers, **kwargs)

    def post(self, path, payload=None, headers=(), content_type="application/json", **kwargs):
        """POST with `payload` as JSON (a dict) or as bytes; `content_type` None sends none."""
        body = payload if isinstance(payload, bytes) or payload is None else \
            json.dumps(payload).encode("utf-8")
        extra = [("Content-Type", content_type)] if content_type else []
        return self.request("POST", path, extra + list(headers),
                            body if body is not None else b"", **kwargs)

    def events(self, source=None, headers=(), timeout=ANSWER_TIMEOUT):
        return EventStream(self.port, self.host, source, headers, timeout, self.address)


def start_all(servers):
    """Starts the servers together and waits until each serves."""
    for server in servers:
        server.start()
    for server in servers:
        server.wait_ready()

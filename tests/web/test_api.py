"""End-to-end tests of the HTTP API of a real `kestro /server` (docs/web.md): the main paths of
dialing and hanging up with their events, the refusals, /api/usage against `kestro --usage
--json`, /metrics, and a table of hostile requests with the exact status and headers each
must get.

Usage: /usr/bin/python3 tests/web/test_api.py path/to/kestro [unittest options]

Servers, on 127.0.0.1 unless named otherwise, started together at the beginning:
- main: a phonebook of scripted entries, a usage record with a fixture and two monthly limits;
  the API's main paths and the hostile table run against it, one after the other. Each case
  sends from a loopback address of its own where the server counts per address (dial limits,
  connections), so that cases do not use up each other's allowance.
- bare: no usage record; the caps of connections per address and of event streams are
  measured on it.
- crowded: the same, for the cap of all connections.
- dial limits: one dial per address and two in all.
- keyed: device tokens.
- prefix: admits only 127.0.0.5* (the command line's address prefix).
- v6: its datagram port and web front on ::1.
- dual: its web front on every address of both families (KESTRO_WEB=PORT).
The idle connections of the 30-second idle limit (on the main server) and an event stream
that must outlive it (on the dial-limit server, quiet after its one case) are opened at the
start and checked at the end, so that their wait overlaps the other cases.
"""

import datetime
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kestro_web  # noqa: E402
from kestro_web import Closed, Server, connect, exchange, expect_closed_without_answer, \
    request_bytes, wait_until  # noqa: E402

BINARY = None  # set from the command line

# Office: every state seen one at a time, 200 bytes a second once connected (100 each way: the
# hang-up's line check finds it idle and asks). Busy: 100 kB/s, so a hang-up is denied; it
# drops by itself 4 s after the dial. Drop: the line goes away during the dial, a failed dial.
# Capped: its monthly volume is used up (fixture). The last name needs escaping in JSON and in
# the metrics' labels.
ODD_NAME = 'Odd "name" \\ x'
MAIN_PHONEBOOK = (
    "Office\t1@0,2@300,3@600,8192@900\t200\n"
    "Home\n"
    "Busy\t8192@0,gone@4000\t100000\n"
    "Drop\t1@0,2@200,8193@400,gone@600\n"
    "Capped\t8192@0\n"
    f"{ODD_NAME}\n")
MAIN_ENTRIES = ["Office", "Home", "Busy", "Drop", "Capped", ODD_NAME]
MAIN_LIMITS = "Office=1 GiB, Capped=1 KiB"
EXTRA_HOST = "gateway.test"  # KESTRO_WEB_HOSTS of the main server

LIMIT = 16 * 1024  # headers and bodies beyond this are refused
DIAL_TIMEOUT = 30.0  # a scripted dial lasts at most 2 s; slack for a busy machine
HANG_UP_TIMEOUT = 20.0  # the line check, the five-second countdown, slack
IDLE_DEADLINE = 45.0  # the idle limit is 30 s
KEEP_ALIVE_WINDOW = 40.0  # keep-alive comments come at least every 30 s
STREAM_FREED = 35.0  # a closed event stream is noticed at the next keep-alive at the latest

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
DAY = re.compile(r"^\d{4}-\d\d-\d\d$")

main = bare = crowded = limited = keyed = prefixed = v6 = dual = None
idle_watches = []
stream_watch = None


def write_usage_fixture(path):
    """A record in the program's current layout (version 2) with three closed sessions: Capped
    this month (2 KiB of its 1 KiB), Office three days ago from a device, Office forty days ago
    brought up outside Kestro."""
    now = int(time.time() * 1000)
    day = 86400 * 1000
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE sessions (id INTEGER PRIMARY KEY, entry TEXT NOT NULL,
            requester TEXT NOT NULL DEFAULT '', start_ms INTEGER NOT NULL,
            end_ms INTEGER NOT NULL DEFAULT 0, bytes_sent INTEGER NOT NULL DEFAULT 0,
            bytes_received INTEGER NOT NULL DEFAULT 0, ending TEXT NOT NULL DEFAULT '',
            backend TEXT NOT NULL DEFAULT '', last_seen_ms INTEGER NOT NULL DEFAULT 0,
            failure TEXT NOT NULL DEFAULT '');
        CREATE INDEX sessions_by_start ON sessions (start_ms);
        CREATE INDEX sessions_open ON sessions (id) WHERE end_ms = 0;
        PRAGMA user_version = 2;
    """)
    rows = [("Capped", "127.0.0.9", now - 1000, now - 500, 1024, 1024, "request"),
            ("Office", "127.0.0.9", now - 3 * day, now - 3 * day + 60000, 5000, 70000, "request"),
            ("Office", "", now - 40 * day, now - 40 * day + 3600000, 100, 200, "dropped")]
    db.executemany("INSERT INTO sessions (entry, requester, start_ms, end_ms, bytes_sent,"
                   " bytes_received, ending, backend, last_seen_ms)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?, 'sim', ?)",
                   [row + (row[3],) for row in rows])
    db.commit()
    db.close()
    os.chmod(path, 0o600)


class IdleWatch(threading.Thread):
    """A connection to the main server that goes quiet after `opening` (nothing, part of a
    header, or a whole request whose answer it reads) and waits for the server to close it."""

    def __init__(self, label, opening, answered):
        super().__init__(daemon=True)
        self.label = label
        self.opening = opening
        self.answered = answered
        self.outcome = None

    def run(self):
        try:
            with connect(main.port, "127.0.0.30") as sock:
                if self.answered:
                    exchange(sock, self.opening)
                elif self.opening:
                    sock.sendall(self.opening)
                received = expect_closed_without_answer(sock, IDLE_DEADLINE)
                self.outcome = ("closed", received)
        except (OSError, Closed, TimeoutError) as e:
            self.outcome = ("error", repr(e))


class StreamWatch(threading.Thread):
    """An event stream of the dial-limit server, whose line stays quiet after its first case,
    read for longer than the idle limit: the keep-alive comments hold it open."""

    def __init__(self):
        super().__init__(daemon=True)
        self.outcome = None

    def run(self):
        stream = None
        try:
            stream = limited.events(source="127.0.0.33")
            stream.next_event()
            deadline = time.monotonic() + KEEP_ALIVE_WINDOW
            while True:
                try:
                    stream.next_event(max(0.0, deadline - time.monotonic()))
                except TimeoutError:
                    break
            self.outcome = ("open", stream.comments)
        except (OSError, Closed, TimeoutError) as e:
            self.outcome = ("error", repr(e), stream.comments if stream else None)
        finally:
            if stream:
                stream.close()


def setUpModule():
    global main, bare, crowded, limited, keyed, prefixed, v6, dual, stream_watch
    main = Server(BINARY, MAIN_PHONEBOOK,
                  {"KESTRO_LIMITS": MAIN_LIMITS, "KESTRO_WEB_HOSTS": f"{EXTRA_HOST},other.test"})
    write_usage_fixture(main.usage_db)
    bare = Server(BINARY, usage_db=False)
    crowded = Server(BINARY, usage_db=False)
    limited = Server(BINARY, "Late\t8192@60000\n", {"KESTRO_DIAL_LIMIT": "1/2"})
    keyed = Server(BINARY)
    prefixed = Server(BINARY, arguments=["/127.0.0.5"], ready_source="127.0.0.5")
    v6 = Server(BINARY, address="::1")
    dual = Server(BINARY, usage_db=False)
    dual.env["KESTRO_WEB"] = str(dual.port)
    try:
        key_file = os.path.join(keyed.home, "gateway.key")
        made = keyed.command("--new-key", key_file)
        if made.returncode != 0:
            raise AssertionError(f"kestro --new-key failed: {made.stderr!r}")
        keyed.env.update({"KESTRO_KEY_FILE": key_file,
                          "KESTRO_SECURE_PORT": str(kestro_web.free_port(socket.SOCK_DGRAM))})
        kestro_web.start_all([main, bare, crowded, limited, keyed, prefixed, v6, dual])
    except BaseException:
        tearDownModule()
        raise
    full = request_bytes("GET", "/healthz", main.host)
    partial = full[:full.index(b"\r\n") + 2]
    idle_watches.extend([IdleWatch("silent", b"", False),
                         IdleWatch("part of a header", partial, False),
                         IdleWatch("after an answer", full, True)])
    for watch in idle_watches:
        watch.start()
    stream_watch = StreamWatch()
    stream_watch.start()


def tearDownModule():
    for server in (main, bare, crowded, limited, keyed, prefixed, v6, dual):
        if server:
            server.stop()


# ---- checks shared by the cases ----

STATE_MEMBERS = {"uplink", "entries", "limits", "dial", "hang_up"}
UPLINK_MEMBERS = {"entry", "state", "state_text", "connected"}
RECORDED_UPLINK_MEMBERS = UPLINK_MEMBERS | {"since", "online_seconds", "bytes_sent",
                                            "bytes_received"}
LIMIT_MEMBERS = {"entry", "limit_bytes", "used_bytes", "percent", "month_start",
                 "next_month_start", "days_left", "daily_allowance_bytes"}


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Checks(unittest.TestCase):
    server = None

    def fail_with_log(self, message):
        self.fail(f"{message}{self.server.transcript() if self.server else ''}")

    def assertJson(self, response, status):
        """The answer has `status` and a JSON body; returns the body."""
        self.assertEqual(response.status, status, response)
        self.assertEqual(response.header("Content-Type"), "application/json; charset=utf-8",
                         response)
        return response.json()

    def assertError(self, response, status, error):
        """A refusal or error: `status`, its `error` and a `message` for people."""
        body = self.assertJson(response, status)
        self.assertEqual(body.get("error"), error, body)
        self.assertIsInstance(body.get("message"), str, body)
        self.assertTrue(body["message"].strip(), body)
        return body

    def assertResult(self, response, status, expected):
        """A final result: `status` and the members of `expected`; besides them at most a
        `message` for people."""
        body = self.assertJson(response, status)
        self.assertEqual({name: body.get(name) for name in expected}, expected, body)
        self.assertLessEqual(set(body) - set(expected), {"message"}, body)
        return body

    def assertNoCors(self, response):
        cors = [name for name in response.headers if name.startswith("access-control-")]
        self.assertEqual(cors, [], response)

    def assertSecurityHeaders(self, response, api):
        self.assertEqual(response.header("X-Content-Type-Options"), "nosniff", response)
        csp = response.header("Content-Security-Policy") or ""
        self.assertIn("frame-ancestors 'none'", csp, response)
        self.assertEqual(response.header("Referrer-Policy"), "no-referrer", response)
        if api:
            self.assertIn("no-store", response.header("Cache-Control") or "", response)
        self.assertNoCors(response)

    def assertStateShape(self, state, entries):
        self.assertEqual(set(state), STATE_MEMBERS, state)
        self.assertEqual(state["entries"], entries, state)
        self.assertIsInstance(state["limits"], list, state)
        for limit in state["limits"]:
            self.assertEqual(set(limit), LIMIT_MEMBERS, limit)
        uplink = state["uplink"]
        if uplink is not None:
            self.assertTrue(UPLINK_MEMBERS <= set(uplink) <= RECORDED_UPLINK_MEMBERS, uplink)
            self.assertIs(uplink["connected"], uplink["state"] == 8192, uplink)

    def state(self, server=None, headers=()):
        server = server or self.server
        body = self.assertJson(server.get("/api/state", headers), 200)
        self.assertStateShape(body, self.entries)
        return body

    def wait_for_state(self, predicate, timeout=10.0):
        """Polls /api/state until `predicate` holds; returns that state."""
        seen = []

        def holds():
            seen[:] = [self.state()]
            return seen[0] if predicate(seen[0]) else None
        try:
            return wait_until(holds, "the state", timeout)
        except AssertionError:
            self.fail_with_log(f"state never as expected; last {seen}")


def snapshot(event):
    """The state object of a `state` event, without the time of its report (time_ms), which
    every event carries."""
    return {name: value for name, value in event.json().items() if name != "time_ms"}


def progress_of(events, operation):
    return [e.json() for e in events if e.name == "progress" and e.json().get("id") == operation]


def is_step(operation, step):
    return lambda e: e.name == "progress" and e.json().get("id") == operation \
        and e.json().get("step") == step


def ends(operation):
    """The last progress step of an operation, whichever it is."""
    return lambda e: e.name == "progress" and e.json().get("id") == operation \
        and e.json().get("step") in ("connected", "failed", "refused", "ended")


def in_order(wanted, seen):
    """True when `wanted` occurs in `seen` in this order, other items between them allowed."""
    rest = iter(seen)
    return all(any(item == w for item in rest) for w in wanted)


# ---- the API on the main server ----

class ApiTest(Checks):
    entries = MAIN_ENTRIES

    @classmethod
    def setUpClass(cls):
        cls.server = main
        cls.origin = f"http://{main.host}"

    def connect(self, entry, source, query="", **kwargs):
        return self.server.post("/api/connect" + query, {"entry": entry}, source=source,
                                headers=[("Origin", self.origin)], **kwargs)

    def disconnect(self, source, query="", body=b"{}", **kwargs):
        return self.server.post("/api/disconnect" + query, body, source=source,
                                headers=[("Origin", self.origin)], **kwargs)

    def test_state_when_the_line_is_down(self):
        state = self.state()
        self.assertIsNone(state["uplink"])
        self.assertIsNone(state["dial"])
        self.assertIsNone(state["hang_up"])
        office, capped = state["limits"]
        self.assertEqual((office["entry"], office["limit_bytes"]), ("Office", 1 << 30))
        self.assertEqual(capped, {**capped, "entry": "Capped", "limit_bytes": 1024,
                                  "used_bytes": 2048, "percent": 200.0,
                                  "daily_allowance_bytes": 0})
        for limit in (office, capped):
            for member in ("month_start", "next_month_start"):
                self.assertRegex(limit[member], DAY)
            self.assertTrue(is_int(limit["days_left"]) and limit["days_left"] >= 1, limit)
            left = max(0, limit["limit_bytes"] - limit["used_bytes"])
            self.assertEqual(limit["daily_allowance_bytes"], left // limit["days_left"], limit)
        # Office: the fixture's session three days ago when it began in this month, and the
        # sessions of the other cases.
        three_days_ago = datetime.date.today() - datetime.timedelta(days=3)
        in_month = three_days_ago.month == datetime.date.today().month
        self.assertGreaterEqual(office["used_bytes"], 75000 if in_month else 0, office)
        self.assertEqual(office["percent"], round(office["used_bytes"] * 100 / (1 << 30), 1))

    def test_connect_events_and_hang_up(self):
        stream = self.server.events(source="127.0.0.11")
        try:
            self.assertEqual(stream.status, 200)
            self.assertTrue(
                ",".join(stream.headers.get("content-type", [])).startswith("text/event-stream"),
                stream.headers)
            first = stream.next_event()
            self.assertEqual(first.name, "state", first)
            self.assertStateShape(snapshot(first), MAIN_ENTRIES)
            self.assertIsNone(snapshot(first)["uplink"])

            accepted = self.connect("Office", "127.0.0.11")
            body = self.assertJson(accepted, 202)
            operation = body.get("id")
            self.assertTrue(is_int(operation), body)
            self.assertEqual(body, {"id": operation, "operation": "connect", "entry": "Office"})

            connected, before = stream.wait_for(ends(operation), DIAL_TIMEOUT)
            self.assertEqual(connected.json()["step"], "connected", connected)
            progress = progress_of(before, operation) + [connected.json()]
            for p in progress:
                self.assertEqual((p.get("operation"), p.get("entry")), ("connect", "Office"), p)
            for p in (progress[0], progress[-1]):
                self.assertTrue(p.get("message"), p)
            progress.pop()
            steps = [p["step"] for p in progress]
            self.assertEqual(steps[:1], ["connecting"], progress)
            self.assertEqual(progress[0].get("entry"), "Office", progress)
            self.assertEqual(set(steps[1:]), {"state"}, progress)
            for p in progress[1:]:
                self.assertTrue(is_int(p["state"]) and p["state_text"].strip(), p)
            self.assertTrue(in_order([1, 2, 3], [p["state"] for p in progress[1:]]), progress)
            self.assertEqual(connected.json().get("operation"), "connect", connected)
            dials = [e.json()["dial"] for e in before if e.name == "state" and e.json()["dial"]]
            self.assertTrue(any(d.get("id") == operation and d.get("entry") == "Office"
                                for d in dials), dials)

            def uplink_up(event):
                return event.name == "state" and (event.json()["uplink"] or {}).get("connected")
            if not any(uplink_up(e) for e in before):
                stream.wait_for(uplink_up)

            state = self.wait_for_state(lambda s: s["dial"] is None)
            uplink = state["uplink"]
            self.assertEqual(set(uplink), RECORDED_UPLINK_MEMBERS, uplink)
            self.assertEqual((uplink["entry"], uplink["state"], uplink["connected"]),
                             ("Office", 8192, True))
            self.assertRegex(uplink["since"], ISO_UTC)
            for member in ("online_seconds", "bytes_sent", "bytes_received"):
                self.assertTrue(is_int(uplink[member]) and uplink[member] >= 0, uplink)
            german = self.state(headers=[("Accept-Language", "de")])["uplink"]
            self.assertNotEqual(german["state_text"], uplink["state_text"], (german, uplink))

            self.check_metrics_while_up()

            for entry in ("Home", "Office"):
                with self.subTest(refused=entry):
                    refused = self.assertError(self.connect(entry, "127.0.0.11"), 409,
                                               "already_active")
                    self.assertEqual(refused.get("entry"), "Office", refused)

            accepted = self.disconnect("127.0.0.11")
            body = self.assertJson(accepted, 202)
            hang_up = body.get("id")
            self.assertEqual(body, {"id": hang_up, "operation": "disconnect"})
            asking, _ = stream.wait_for(is_step(hang_up, "asking_user"), HANG_UP_TIMEOUT)
            self.assertEqual(asking.json().get("countdown_seconds"), 5, asking)
            asked = self.state()["hang_up"]
            self.assertEqual((asked or {}).get("id"), hang_up, asked)
            self.assertIs(asked.get("asking_user"), True, asked)
            self.assertTrue(is_int(asked.get("countdown_seconds")), asked)
            self.assertError(self.disconnect("127.0.0.11"), 409, "hang_up_in_progress")
            ended, before = stream.wait_for(ends(hang_up), HANG_UP_TIMEOUT)
            self.assertEqual(ended.json()["step"], "ended", ended)
            self.assertEqual(ended.json().get("result"), "disconnected", ended)
            answered = [p for p in progress_of(before, hang_up) if p["step"] == "user_answered"]
            self.assertEqual([p.get("hang_up") for p in answered], [True], before)
            stream.wait_for(lambda e: e.name == "state" and e.json()["uplink"] is None)
        finally:
            stream.close()

        # The same through ?wait: the final result in the answer. An empty body hangs up too.
        answer = self.connect("Home", "127.0.0.11", "?wait=30", timeout=DIAL_TIMEOUT)
        self.assertResult(answer, 200, {"id": answer.json().get("id"), "operation": "connect",
                                        "entry": "Home", "result": "connected"})
        self.assertEqual(self.state()["uplink"]["entry"], "Home")
        answer = self.disconnect("127.0.0.11", "?wait=30", b"", timeout=HANG_UP_TIMEOUT + 5)
        self.assertResult(answer, 200, {"id": answer.json().get("id"),
                                        "operation": "disconnect", "result": "disconnected"})
        self.assertIsNone(self.state()["uplink"])

    def check_metrics_while_up(self):
        def values():
            return parse_metrics(self.server.get("/metrics").body.decode("utf-8"))[1]
        up = values()
        self.assertEqual(up.get(("kestro_uplink_up", (("entry", "Office"),))), 1.0, up)
        self.assertEqual(up.get(("kestro_uplink_up", (("entry", "Home"),))), 0.0, up)
        self.assertEqual(up.get(("kestro_dials_total", (("entry", "Office"),
                                                        ("result", "connected")))), 1.0, up)
        # 100 bytes a second each way; the counters are read every 2 s.
        def counted():
            now = values()
            return min(now.get((f"kestro_uplink_{way}_bytes_total", (("entry", "Office"),)), 0)
                       for way in ("receive", "transmit")) > 0
        try:
            wait_until(counted, "bytes counted for Office")
        except AssertionError as e:
            self.fail_with_log(str(e))

    def test_hang_up_refused_while_data_flows(self):
        answer = self.connect("Busy", "127.0.0.12", "?wait=30", timeout=DIAL_TIMEOUT)
        self.assertResult(answer, 200, {"id": answer.json().get("id"), "operation": "connect",
                                        "entry": "Busy", "result": "connected"})
        self.assertError(self.disconnect("127.0.0.12", "?wait=30", timeout=HANG_UP_TIMEOUT),
                         409, "line_busy")
        self.assertEqual(self.state()["uplink"]["entry"], "Busy")
        # Busy's line drops by itself 4 s after the dial; the next cases find it down.
        self.wait_for_state(lambda s: s["uplink"] is None)

    def test_refusals_with_the_line_down(self):
        with self.subTest("nothing to hang up"):
            self.assertError(self.disconnect("127.0.0.13", "?wait=30"), 409,
                             "no_active_connection")
        with self.subTest("unknown entry"):
            self.assertError(self.connect("Nowhere", "127.0.0.13", "?wait=30"), 404,
                             "no_such_entry")
        with self.subTest("wrong case"):
            self.assertError(self.connect("office", "127.0.0.13"), 404, "no_such_entry")
        with self.subTest("volume used up"):
            body = self.assertError(self.connect("Capped", "127.0.0.13", "?wait=30"), 403,
                                    "volume_used_up")
            self.assertEqual((body.get("used_bytes"), body.get("limit_bytes")), (2048, 1024))
            self.assertRegex(body.get("next_month_start", ""), DAY)
        with self.subTest("failed dial"):
            body = self.assertError(self.connect("Drop", "127.0.0.13", "?wait=30",
                                                 timeout=DIAL_TIMEOUT), 502, "dial_failed")
            self.assertTrue(is_int(body.get("id")), body)
        with self.subTest("backoff after the failure"):
            refused = self.connect("Drop", "127.0.0.13", "?wait=30")
            body = self.assertError(refused, 429, "backoff")
            self.assertRegex(refused.header("Retry-After") or "", r"^[1-9][0-9]*$", refused)
            self.assertEqual(body.get("retry_after_seconds"), int(refused.header("Retry-After")))
        self.assertIsNone(self.state()["uplink"])
        metrics = parse_metrics(self.server.get("/metrics").body.decode("utf-8"))[1]
        self.assertEqual(metrics.get(("kestro_dials_total", (("entry", "Drop"),
                                                             ("result", "failed")))), 1.0)

    def test_malformed_requests(self):
        bodies = [b"", b"{", b"[]", b'"Office"', b'{"entry":5}', b"{}", b'{"entry":null}',
                  b'{"entry":"Office"', b'{"entry":"\xff"}', b"entry=Office"]
        for body in bodies:
            with self.subTest(body=body):
                self.assertError(self.server.post("/api/connect", body, source="127.0.0.14"),
                                 400, "bad_request")
        for query in ("?wait=abc", "?wait=76", "?wait=0", "?wait=-1", "?wait=", "?wait=1.5"):
            with self.subTest(query=query):
                body = self.assertJson(self.connect("Nowhere", "127.0.0.14", query), 400)
                self.assertTrue(body.get("error") and body.get("message"), body)
        self.assertIsNone(self.state()["dial"])

    def test_language_of_the_texts(self):
        def message(accept):
            headers = [("Accept-Language", accept)] if accept is not None else []
            answer = self.server.post("/api/connect", {"entry": "Nowhere"}, headers=headers,
                                      source="127.0.0.15")
            return self.assertError(answer, 404, "no_such_entry")["message"]
        english, german = message(None), message("de")
        self.assertNotEqual(english, german)
        cases = [("de-DE", german), ("de-DE,de;q=0.9,en;q=0.8", german),
                 ("en;q=0.5,de;q=0.9", german), ("en-US,en;q=0.9,de;q=0.8", english),
                 ("de;q=0.5,en;q=0.9", english), ("en", english), ("fr", english),
                 ("", english), ("*", english)]
        for accept, expected in cases:
            with self.subTest(accept=accept):
                self.assertEqual(message(accept), expected)

    def usage_command(self, arguments):
        return self.server.command("--usage", *arguments, "--json")

    def test_usage_is_the_command_s_report(self):
        month = datetime.date.today().strftime("%Y-%m")
        cases = [("", []), ("?by=host", ["--by", "host"]), ("?by=day", ["--by", "day"]),
                 ("?by=entry&days=60", ["--by", "entry", "--days", "60"]),
                 ("?days=1", ["--days", "1"]), (f"?month={month}", ["--month", month]),
                 ("?month=2020-01&by=host", ["--month", "2020-01", "--by", "host"])]
        for query, arguments in cases:
            with self.subTest(query=query):
                # A session of another case may still be written; the two agree once it is.
                both = []

                def agree():
                    api = self.assertJson(self.server.get("/api/usage" + query), 200)
                    run = self.usage_command(arguments)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    both[:] = [api, json.loads(run.stdout)]
                    return api == both[1]
                try:
                    wait_until(agree, "the API and the command to agree")
                except AssertionError:
                    pass  # the comparison below shows how they differ
                api = both[0]
                self.assertEqual(api, both[1])
                self.assertTrue(api["groups"] or query.startswith("?month=2020"), api)

    def test_usage_bad_arguments(self):
        cases = [("?days=0", ["--days", "0"]), ("?days=abc", ["--days", "abc"]),
                 ("?days=3661", ["--days", "3661"]),
                 ("?month=2026-13", ["--month", "2026-13"]), ("?by=week", ["--by", "week"]),
                 ("?month=2026-12&days=3", ["--month", "2026-12", "--days", "3"])]
        for query, arguments in cases:
            with self.subTest(query=query):
                body = self.assertJson(self.server.get("/api/usage" + query), 400)
                self.assertTrue(body.get("error") and body.get("message"), body)
                self.assertEqual(self.usage_command(arguments).returncode, 1)

    def test_usage_without_a_record(self):
        answer = bare.get("/api/usage")
        self.assertEqual(answer.status, 503, answer)
        body = answer.json()
        self.assertTrue(body.get("error") and body.get("message"), body)

    def test_metrics(self):
        answer = self.server.get("/metrics")
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.header("Content-Type"),
                         "text/plain; version=0.0.4; charset=utf-8")
        declared, values = parse_metrics(answer.body.decode("utf-8"))
        self.assertEqual(declared, {"kestro_uplink_up": "gauge",
                                    "kestro_uplink_receive_bytes_total": "counter",
                                    "kestro_uplink_transmit_bytes_total": "counter",
                                    "kestro_dials_total": "counter",
                                    "kestro_limit_bytes": "gauge",
                                    "kestro_month_bytes": "gauge"})
        for metric in ("kestro_uplink_up", "kestro_uplink_receive_bytes_total",
                       "kestro_uplink_transmit_bytes_total"):
            entries = {labels[0][1] for name, labels in values if name == metric}
            self.assertEqual(entries, set(MAIN_ENTRIES), metric)
        dials = {(dict(labels)["entry"], dict(labels)["result"])
                 for name, labels in values if name == "kestro_dials_total"}
        self.assertEqual(dials, {(entry, result) for entry in MAIN_ENTRIES
                                 for result in ("connected", "failed", "refused")})
        self.assertEqual(values[("kestro_limit_bytes", (("entry", "Office"),))], float(1 << 30))
        self.assertEqual(values[("kestro_limit_bytes", (("entry", "Capped"),))], 1024.0)
        self.assertEqual(values[("kestro_month_bytes", (("entry", "Capped"),))], 2048.0)


METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)",?')


def parse_metrics(text):
    """The Prometheus text format: ({name: type} of the TYPE lines, {(name, labels): value}).
    Every metric needs its HELP and TYPE lines before its samples; a line that does not parse
    is a failure."""
    declared, helped, values = {}, set(), {}
    for line in text.splitlines():
        if line.startswith("# HELP "):
            helped.add(line.split(" ")[2])
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            declared[name] = kind
        elif line:
            match = METRIC_LINE.match(line)
            if not match:
                raise AssertionError(f"not a sample: {line!r}")
            name, labels, value = match.groups()
            if name not in declared or name not in helped:
                raise AssertionError(f"{name} without HELP and TYPE before it")
            pairs, rest = [], labels or ""
            while rest:
                label = LABEL.match(rest)
                if not label:
                    raise AssertionError(f"bad labels: {labels!r}")
                unescaped = re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1),
                                   label.group(2))
                pairs.append((label.group(1), unescaped))
                rest = rest[label.end():]
            values[(name, tuple(sorted(pairs)))] = float(value)
    if text and not text.endswith("\n"):
        raise AssertionError("the last line has no newline")
    return declared, values


# ---- hostile requests to the main server ----

class HostileTest(Checks):
    entries = MAIN_ENTRIES

    @classmethod
    def setUpClass(cls):
        cls.server = main

    def test_host_header(self):
        port = self.server.port
        name = socket.gethostname()
        accepted = [f"127.0.0.1:{port}", "127.0.0.1", f"localhost:{port}", "localhost", name,
                    f"{name}:{port}", f"{name}.local", f"{name}.local:{port}", EXTRA_HOST,
                    f"{EXTRA_HOST}:{port}", "other.test"]
        for host in accepted:
            with self.subTest(host=host):
                self.assertEqual(self.server.get("/api/state", host=host).status, 200)
        refused = ["evil.test", f"evil.test:{port}", "203.0.113.7", f"203.0.113.7:{port}", "",
                   "localhost.evil.test", f"127.0.0.1.evil.test:{port}",
                   f"{EXTRA_HOST}.evil.test", f"127.0.0.1:{port + 1}.evil.test"]
        for host in refused:
            for path in ("/api/state", "/", "/metrics"):
                with self.subTest(host=host, path=path):
                    answer = self.server.get(path, host=host)
                    self.assertEqual((answer.status, answer.body), (421, b""), answer)
                    self.assertSecurityHeaders(answer, api=False)
        # Not even a host name: refused one way or the other, never served.
        for host in (f"evil.test:{port}@127.0.0.1", f"127.0.0.1:{port} evil.test",
                     f"127.0.0.1:{port}/x"):
            with self.subTest(host=host):
                self.assertIn(self.server.get("/api/state", host=host).status, (400, 421))
        with self.subTest("two Host headers"):
            answer = self.server.get("/api/state", headers=[("Host", "evil.test")])
            self.assertIn(answer.status, (400, 421), answer)

    def test_methods(self):
        cases = [("GET", "/api/connect", "POST"), ("GET", "/api/disconnect", "POST"),
                 ("DELETE", "/api/connect", "POST"),
                 ("PUT", "/api/connect", "POST"), ("POST", "/api/state", "GET"),
                 ("GET", "/api/switch", "POST"), ("OPTIONS", "/api/connect", "POST"),
                 ("OPTIONS", "/api/state", "GET"), ("OPTIONS", "/", "GET")]
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                # OPTIONS as a browser's preflight of another site would send it.
                preflight = [("Origin", "http://evil.test"),
                             ("Access-Control-Request-Method", "POST")]
                answer = self.server.request(
                    method, path, [("Content-Type", "application/json")] +
                    (preflight if method == "OPTIONS" else []),
                    b'{"entry":"Office"}' if method != "GET" else None)
                self.assertEqual(answer.status, 405, answer)
                self.assertEqual(answer.header("Allow"), allow, answer)
                self.assertNoCors(answer)
        self.assertIsNone(self.state()["dial"])

    def test_content_type(self):
        cases = [(None, 415), ("text/plain", 415), ("application/x-www-form-urlencoded", 415),
                 ("multipart/form-data; boundary=x", 415), ("text/json", 415),
                 ("application/json; charset=utf-8", 404), ("Application/JSON", 404)]
        for content_type, status in cases:
            with self.subTest(content_type=content_type):
                answer = self.server.post("/api/connect", {"entry": "Nowhere"},
                                          content_type=content_type, source="127.0.0.16")
                self.assertEqual(answer.status, status, answer)

    def test_foreign_origin(self):
        port = self.server.port
        origins = ["http://evil.test", "null", f"http://127.0.0.1:{port + 1}",
                   f"https://127.0.0.1:{port}", f"http://evil.test:{port}",
                   f"http://127.0.0.1:{port}.evil.test"]
        for origin in origins:
            for path, body in (("/api/connect", {"entry": "Office"}), ("/api/disconnect", {}),
                               ("/api/connect?wait=5", {"entry": "Home"}),
                               ("/api/switch", {"entry": "Office", "on": True})):
                with self.subTest(origin=origin, path=path):
                    answer = self.server.post(path, body, headers=[("Origin", origin)],
                                              source="127.0.0.17")
                    self.assertEqual(answer.status, 403, answer)
                    self.assertNoCors(answer)
        state = self.state()
        self.assertEqual((state["uplink"], state["dial"], state["hang_up"]), (None, None, None))

    def test_sizes(self):
        pad = LIMIT + 1024
        cases = [
            ("one header of 17 KiB", request_bytes(
                "GET", "/api/state", main.host, [("X-Pad", "a" * pad)]), 431),
            ("headers of 17 KiB", request_bytes(
                "GET", "/api/state", main.host,
                [(f"X-Pad-{i}", "a" * 1000) for i in range(pad // 1000 + 1)]), 431),
            ("a path of 17 KiB", request_bytes("GET", "/api/state?" + "a" * pad, main.host),
             431),
            ("headers of 12 KiB", request_bytes(
                "GET", "/api/state", main.host, [("X-Pad", "a" * 12288)]), 200),
            ("a body of 17 KiB", request_bytes(
                "POST", "/api/connect", main.host, [("Content-Type", "application/json")],
                json_of_size(pad)), 413),
            ("a chunked body of 17 KiB", request_bytes(
                "POST", "/api/connect", main.host, [("Content-Type", "application/json"),
                                                    ("Transfer-Encoding", "chunked")],
                chunked(json_of_size(pad), 1024)), 413),
            ("a body of 17 KiB announced, none sent", request_bytes(
                "POST", "/api/connect", main.host, [("Content-Type", "application/json"),
                                                    ("Content-Length", str(pad))]), 413),
            ("a body of 15 KiB", request_bytes(
                "POST", "/api/connect", main.host, [("Content-Type", "application/json")],
                json_of_size(LIMIT - 1024)), 404),
            ("a chunked body of 15 KiB", request_bytes(
                "POST", "/api/connect", main.host, [("Content-Type", "application/json"),
                                                    ("Transfer-Encoding", "chunked")],
                chunked(json_of_size(LIMIT - 1024), 1000)), 404),
        ]
        with self.subTest("headers of 41 KiB"):
            with connect(self.server.port, "127.0.0.18") as sock:
                try:
                    sock.sendall(request_bytes("GET", "/api/state", main.host,
                                               [("X-Pad", "a" * 41 * 1024)]))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                else:
                    # Closed, with a 431 or without any answer.
                    self.assertIn(expect_closed_without_answer(sock)[:12],
                                  (b"", b"HTTP/1.1 431"))
        for label, data, status in cases:
            with self.subTest(label):
                with connect(self.server.port, "127.0.0.18") as sock:
                    try:
                        answer = exchange(sock, data, data.split(b" ")[0].decode())
                    except (Closed, TimeoutError) as e:
                        self.fail(f"no answer: {e!r}")
                statuses = status if isinstance(status, tuple) else (status,)
                self.assertIn(answer.status, statuses, answer)
                self.assertSecurityHeaders(answer, api=False)
        self.assertIsNone(self.state()["dial"])

    def test_paths(self):
        cases = [("/nowhere", 404), ("/api/nowhere", 404), ("/api", 404), ("/api/state/x", 404),
                 ("/app.js/x", 404), ("/../../../etc/passwd", (400, 404)),
                 ("/%2e%2e/%2e%2e/etc/passwd", (400, 404)), ("/..%2f..%2fetc%2fpasswd", (400, 404)),
                 ("//etc/passwd", (400, 404)), ("/index.html/../../etc/passwd", (400, 404))]
        for path, status in cases:
            with self.subTest(path=path):
                answer = self.server.get(path)
                self.assertIn(answer.status, status if isinstance(status, tuple) else (status,),
                              answer)
                self.assertNotIn(b"root:", answer.body)
                self.assertSecurityHeaders(answer, api=False)

    def test_headers_of_every_answer(self):
        host = self.server.host
        cases = [
            ("page", "GET", "/", None, {}, 200, False),
            ("script", "GET", "/app.js", None, {}, 200, False),
            ("style", "GET", "/app.css", None, {}, 200, False),
            ("icon", "GET", "/icon.svg", None, {}, 200, False),
            ("health", "GET", "/healthz", None, {}, 200, False),
            ("state", "GET", "/api/state", None, {"Origin": "http://evil.test"}, 200, True),
            ("usage", "GET", "/api/usage", None, {}, 200, True),
            ("metrics", "GET", "/metrics", None, {}, 200, True),
            ("refusal", "POST", "/api/connect", b'{"entry":"Nowhere"}',
             {"Content-Type": "application/json"}, 404, True),
            ("bad request", "GET", "/api/usage?days=0", None, {}, 400, True),
            ("unknown path", "GET", "/nowhere", None, {}, 404, False),
            ("wrong method", "GET", "/api/connect", None, {}, 405, True),
            ("no JSON", "POST", "/api/connect", b"{}", {"Content-Type": "text/plain"}, 415, True),
            ("foreign origin", "POST", "/api/connect", b"{}",
             {"Content-Type": "application/json", "Origin": "http://evil.test"}, 403, True),
        ]
        for label, method, path, body, headers, status, api in cases:
            with self.subTest(label):
                answer = self.server.request(method, path, list(headers.items()), body,
                                             host=host, source="127.0.0.19")
                self.assertEqual(answer.status, status, answer)
                self.assertSecurityHeaders(answer, api)
        health = self.server.get("/healthz")
        self.assertEqual(health.body, b"ok\n")
        self.assertTrue(health.header("Content-Type").startswith("text/plain"), health)
        weight = sum(len(self.server.get(path).body)
                     for path in ("/", "/app.js", "/app.css", "/icon.svg"))
        self.assertLess(weight, 100_000)


def json_of_size(size):
    """A JSON connect request for an unknown entry, padded to `size` bytes."""
    head = b'{"entry":"Nowhere","pad":"'
    return head + b"a" * (size - len(head) - 2) + b'"}'


def chunked(body, size):
    parts = [body[i:i + size] for i in range(0, len(body), size)]
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in parts) + b"0\r\n\r\n"


# ---- connection and stream caps, on a server of their own ----

ESTABLISHED, CLOSE_WAIT = "01", "08"


def server_side_connections(port):
    """The server's connections on 127.0.0.1:`port` that it has not closed yet (its side of
    the socket pairs in /proc/net/tcp): their remote ends."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp") as table:
        next(table)
        return [row.split()[2] for row in table
                if row.split()[1] == local and row.split()[3] in (ESTABLISHED, CLOSE_WAIT)]


class HeldConnections(Checks):
    """Cases that hold connections open and count the server's."""
    entries = ["Office", "Home"]

    def setUp(self):
        # The connections of the case before are gone on the server's side too.
        wait_until(lambda: not server_side_connections(self.server.port),
                   "the connections of an earlier case to close")
        self.sockets = []

    def tearDown(self):
        for sock in self.sockets:
            sock.close()

    def hold(self, source, count):
        """`count` connections from `source`, each with part of a request sent."""
        held = []
        for _ in range(count):
            sock = connect(self.server.port, source)
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: " + self.server.host.encode() + b"\r\n")
            held.append(sock)
        self.sockets += held
        return held

    def finish(self, sock):
        """Completes a held request: the server answers it."""
        sock.sendall(b"Connection: close\r\n\r\n")
        reader = kestro_web.Reader(sock)
        return reader.head(time.monotonic() + kestro_web.ANSWER_TIMEOUT)[0]

    def assertRefused(self, source):
        with connect(self.server.port, source) as sock:
            try:
                sock.sendall(request_bytes("GET", "/healthz", self.server.host))
            except (BrokenPipeError, ConnectionResetError):
                return
            self.assertEqual(expect_closed_without_answer(sock), b"")

    def assertServed(self, source):
        answer = self.server.get("/healthz", source=source)
        self.assertEqual(answer.status, 200, answer)

    def eventually_served(self, source):
        def served():
            self.assertServed(source)
            return True
        wait_until(served, f"{source} to be served",
                   retry_on=(Closed, ConnectionResetError, BrokenPipeError, TimeoutError))

class ConnectionCapTest(HeldConnections):
    @classmethod
    def setUpClass(cls):
        cls.server = bare

    def test_sixteen_connections_per_address(self):
        held = self.hold("127.0.0.73", 16)
        self.assertRefused("127.0.0.73")
        self.assertServed("127.0.0.74")
        self.assertEqual(self.finish(held[0]), 200)
        # A slot freed is a slot again.
        held[1].close()
        self.eventually_served("127.0.0.73")

    def test_a_slow_host_does_not_hold_up_others(self):
        self.hold_attempts("127.0.0.71", 300)
        self.assertServed("127.0.0.72")

    def hold_attempts(self, source, count):
        """`count` connection attempts from `source` sending part of a request; those the
        server refuses are fine."""
        for _ in range(count):
            try:
                self.hold(source, 1)
            except (BrokenPipeError, ConnectionResetError):
                pass

    # Last of its class: a stream it closes may hold its slot until the next keep-alive.
    def test_sixty_four_event_streams(self):
        streams = []
        try:
            for host in range(81, 85):
                for _ in range(16):
                    stream = self.server.events(source=f"127.0.0.{host}")
                    streams.append(stream)
                    self.assertEqual(stream.status, 200)
                    self.assertEqual(stream.next_event().name, "state")
            extra = self.server.events(source="127.0.0.85")
            extra.close()
            self.assertEqual(extra.status, 503)
            # A page that goes frees its stream: at once, or at the latest when the server
            # next writes to it (the keep-alive comment).
            streams.pop().close()
            def freed():
                stream = self.server.events(source="127.0.0.85")
                if stream.status == 200:
                    return stream
                stream.close()
                return None
            stream = wait_until(freed, "a freed stream", STREAM_FREED)
            streams.append(stream)
            self.assertEqual(stream.status, 200)
            self.assertEqual(stream.next_event().name, "state")
        finally:
            for stream in streams:
                stream.close()


class TotalCapTest(HeldConnections):
    """On a server of its own: the server's connections in all are counted from none."""

    @classmethod
    def setUpClass(cls):
        cls.server = crowded

    def test_128_connections_in_all(self):
        held = []
        for host in range(91, 99):
            held += self.hold(f"127.0.0.{host}", 16)
        self.assertRefused("127.0.0.99")
        self.assertEqual([self.finish(sock) for sock in held], [200] * 128)
        self.eventually_served("127.0.0.99")


# ---- dial limits ----

class DialLimitTest(Checks):
    entries = ["Late"]

    @classmethod
    def setUpClass(cls):
        cls.server = limited

    def dial_and_cancel(self, source):
        self.assertJson(self.server.post("/api/connect", {"entry": "Late"}, source=source), 202)
        answer = self.server.post("/api/disconnect?wait=30", {}, source=source,
                                  timeout=HANG_UP_TIMEOUT)
        self.assertResult(answer, 200, {"id": answer.json().get("id"),
                                        "operation": "disconnect", "result": "disconnected"})

    def assertLimited(self, source, error):
        refused = self.server.post("/api/connect?wait=30", {"entry": "Late"}, source=source)
        body = self.assertError(refused, 429, error)
        self.assertRegex(refused.header("Retry-After") or "", r"^[1-9][0-9]*$", refused)
        self.assertEqual(body.get("retry_after_seconds"), int(refused.header("Retry-After")))

    def test_per_address_and_in_all(self):
        self.dial_and_cancel("127.0.0.41")
        self.assertLimited("127.0.0.41", "dial_limit_address")
        self.dial_and_cancel("127.0.0.42")
        self.assertLimited("127.0.0.43", "dial_limit_total")
        self.assertIsNone(self.state()["dial"])


# ---- device tokens ----

class KeyedTest(Checks):
    entries = ["Office", "Home"]

    @classmethod
    def setUpClass(cls):
        cls.server = keyed
        paired = keyed.command("--pair", "phone")
        match = re.search(rb"http://[^/\s]+/#token=([A-Za-z0-9._~%-]+)", paired.stdout)
        if paired.returncode != 0 or not match:
            raise AssertionError(f"kestro --pair phone: status {paired.returncode}, "
                                 f"{paired.stdout!r} {paired.stderr!r}")
        cls.token = match.group(1).decode()
        cls.next_source = iter(range(100, 200))

    def source(self):
        """A loopback address of its own for each request that may fail: failures count per
        address."""
        return f"127.0.0.{next(self.next_source)}"

    def test_what_needs_the_token(self):
        good = [("Authorization", f"Bearer {self.token}")]
        wrong = [("Authorization", f"Bearer {self.token[:-1]}x")]
        cases = [
            ("state, no token", "GET", "/api/state", [], 401),
            ("state, wrong token", "GET", "/api/state", wrong, 401),
            ("state, no Bearer", "GET", "/api/state", [("Authorization", self.token)], 401),
            ("state, Basic", "GET", "/api/state", [("Authorization", "Basic cGhvbmU6eA==")],
             401),
            ("state, wrong cookie", "GET", "/api/state", [("Cookie", "kestro_token=x")], 401),
            ("state, token in the query", "GET", f"/api/state?token={self.token}", [], 401),
            ("state", "GET", "/api/state", good, 200),
            ("events, no token", "GET", "/api/events", [], 401),
            ("usage, no token", "GET", "/api/usage", [], 401),
            ("metrics, no token", "GET", "/metrics", [], 401),
            ("metrics", "GET", "/metrics", good, 200),
            ("connect, no token", "POST", "/api/connect", [], 401),
            ("connect", "POST", "/api/connect", good, 404),
            ("disconnect, no token", "POST", "/api/disconnect", [], 401),
            ("page", "GET", "/", [], 200),
            ("script", "GET", "/app.js", [], 200),
            ("style", "GET", "/app.css", [], 200),
            ("icon", "GET", "/icon.svg", [], 200),
        ]
        for label, method, path, headers, status in cases:
            with self.subTest(label):
                body = b'{"entry":"Nowhere"}' if method == "POST" else None
                if body:
                    headers = headers + [("Content-Type", "application/json")]
                answer = self.server.request(method, path, headers, body, source=self.source())
                self.assertEqual(answer.status, status, answer)
                self.assertSecurityHeaders(answer, api=path != "/" and "." not in path)
                if status == 401:
                    self.assertError(answer, 401, "not_paired")
                    self.assertEqual(answer.header("WWW-Authenticate"), "Bearer", answer)
        self.assertIsNone(self.state(headers=good)["dial"])

    def test_pairing_sets_the_cookie(self):
        wrong = self.server.post("/api/pair", {"token": self.token[:-1] + "x"},
                                 source=self.source())
        self.assertEqual(wrong.status, 401, wrong)
        self.assertIsNone(wrong.header("Set-Cookie"))
        paired = self.server.post("/api/pair", {"token": self.token}, source=self.source())
        self.assertEqual((paired.status, paired.body), (204, b""), paired)
        cookie, *attributes = [part.strip() for part in paired.header("Set-Cookie").split(";")]
        name, _, value = cookie.partition("=")
        self.assertEqual(name, "kestro_token")
        self.assertTrue(value, paired)
        self.assertEqual({a.lower() for a in attributes} & {"httponly", "samesite=strict",
                                                            "path=/"},
                         {"httponly", "samesite=strict", "path=/"}, attributes)
        answer = self.server.get("/api/state", [("Cookie", f"kestro_token={value}")],
                                 source=self.source())
        self.assertEqual(answer.status, 200, answer)

    def test_ten_wrong_tokens_lock_the_address_out(self):
        wrong = [("Authorization", "Bearer phone." + "A" * 43)]
        statuses = [self.server.get("/api/state", wrong, source="127.0.0.60").status
                    for _ in range(11)]
        self.assertEqual(statuses, [401] * 10 + [429])
        good = [("Authorization", f"Bearer {self.token}")]
        for path in ("/api/state", "/metrics"):
            with self.subTest(path=path):
                locked = self.server.get(path, good, source="127.0.0.60")
                self.assertEqual(locked.status, 429, locked)
                self.assertRegex(locked.header("Retry-After") or "", r"^[1-9][0-9]?$", locked)
                self.assertLessEqual(int(locked.header("Retry-After")), 60)
        self.assertEqual(self.server.get("/api/state", good, source="127.0.0.61").status, 200)


# ---- admission ----

class AdmissionTest(unittest.TestCase):
    def test_prefix_of_the_command_line(self):
        for source, admitted in (("127.0.0.5", True), ("127.0.0.55", True),
                                 ("127.0.0.1", False), ("127.0.0.6", False),
                                 ("127.0.0.15", False)):
            for path in ("/healthz", "/", "/api/state"):
                with self.subTest(source=source, path=path):
                    if admitted:
                        self.assertEqual(prefixed.get(path, source=source).status, 200)
                        continue
                    with connect(prefixed.port, source) as sock:
                        try:
                            sock.sendall(request_bytes("GET", path, prefixed.host))
                        except (BrokenPipeError, ConnectionResetError):
                            continue
                        self.assertEqual(expect_closed_without_answer(sock), b"")


    def test_front_on_another_loopback_address(self):
        # Loopback is admitted whichever of its addresses the server has, as for datagrams.
        other = Server(BINARY, address="127.0.0.2")
        try:
            other.start()
            def listening():
                if other.process.poll() is not None:
                    self.fail("the server ended" + other.transcript())
                connect(other.port, None, other.address).close()
                return True
            wait_until(listening, "the web front to listen", kestro_web.READY_TIMEOUT,
                       retry_on=(ConnectionRefusedError,))
            for source in ("127.0.0.1", "127.0.0.2"):
                with self.subTest(source=source):
                    try:
                        answer = other.get("/healthz", source=source)
                    except Closed as e:
                        self.fail(f"closed without an answer: {e}")
                    self.assertEqual(answer.status, 200, answer)
        finally:
            other.stop()


# ---- IPv6 ----

class Ipv6Test(Checks):
    """A Host or Origin that is an IPv6 address literal counts as one that is an IPv4 address:
    allowed when it is the address the connection reached, in any of its written forms."""

    def test_front_on_ipv6_loopback(self):
        port = v6.port
        for host in (f"[::1]:{port}", "[::1]", f"[0:0:0:0:0:0:0:1]:{port}"):
            with self.subTest(host=host):
                answer = v6.get("/healthz", host=host)
                self.assertEqual((answer.status, answer.body), (200, b"ok\n"), answer)
        for host in (f"[fd00::99]:{port}", f"127.0.0.1:{port}", f"::1:{port}", "[::2]"):
            with self.subTest(host=host):
                answer = v6.get("/api/state", host=host)
                self.assertEqual((answer.status, answer.body), (421, b""), answer)
        origins = [(f"http://[::1]:{port}", 404), (f"http://[0::1]:{port}", 404),
                   (f"http://[fd00::99]:{port}", 403), (f"http://[::1]:{port + 1}", 403)]
        for origin, status in origins:
            with self.subTest(origin=origin):
                answer = v6.post("/api/connect", {"entry": "Nowhere"},
                                 headers=[("Origin", origin)])
                self.assertEqual(answer.status, status, answer)

    def test_every_address_of_both_families(self):
        port = dual.port
        cases = [("127.0.0.1", f"127.0.0.1:{port}", 200), ("::1", f"[::1]:{port}", 200),
                 ("::1", f"127.0.0.1:{port}", 421), ("127.0.0.1", f"[::1]:{port}", 421)]
        for address, host, status in cases:
            with self.subTest(address=address, host=host):
                answer = dual.get("/healthz", host=host, address=address)
                self.assertEqual(answer.status, status, answer)

    def test_pairing_link_of_an_ipv6_address(self):
        key = os.path.join(v6.home, "pair.key")
        made = v6.command("--new-key", key)
        self.assertEqual(made.returncode, 0, made.stderr)
        port = v6.port
        cases = [((), f"http://[::1]:{port}/#token=phone."),
                 (("FD00:0::1",), f"http://[fd00::1]:{port}/#token=phone."),
                 (("[fd00::1]",), f"http://[fd00::1]:{port}/#token=phone."),
                 (("gateway.test",), f"http://gateway.test:{port}/#token=phone.")]
        for host, link in cases:
            with self.subTest(host=host):
                paired = v6.command("--pair", "phone", *host, env={"KESTRO_KEY_FILE": key})
                self.assertEqual(paired.returncode, 0, paired.stderr)
                url = paired.stdout.decode().splitlines()[1]
                self.assertTrue(url.startswith(link), url)


class StartTest(unittest.TestCase):
    """What ends a start, and HTTPS."""

    def make_certificate(self, folder):
        key = os.path.join(folder, "web.key")
        certificate = os.path.join(folder, "web.pem")
        made = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", key, "-out", certificate, "-days", "2",
                               "-subj", "/CN=localhost"], capture_output=True, timeout=60)
        self.assertEqual(made.returncode, 0, made.stderr)
        os.chmod(key, 0o600)
        return certificate, key

    def test_bad_starts_end_with_a_message(self):
        busy = Server(BINARY)
        try:
            busy.start()
            busy.wait_ready()
            certificate, key = self.make_certificate(busy.home)
            os.chmod(os.path.join(busy.home, "web.key"), 0o644)
            cases = (
                ({"KESTRO_WEB": busy.env["KESTRO_WEB"]},
                 f"Port {busy.port} (KESTRO_WEB) is already in use!"),
                ({"KESTRO_WEB": "127.0.0.1:0x50"}, "KESTRO_WEB=127.0.0.1:0x50 is no web address"),
                ({"KESTRO_WEB_CERT": certificate, "KESTRO_WEB_CERT_KEY": key},
                 f"KESTRO_WEB_CERT_KEY: the file {key} cannot be used"),
                ({"KESTRO_WEB_CERT": os.path.join(busy.home, "missing.pem"),
                  "KESTRO_WEB_CERT_KEY": key}, "KESTRO_WEB_CERT: the file "),
            )
            for env, message in cases:
                with self.subTest(env=env):
                    second = Server(BINARY, env=env)
                    try:
                        second.start()
                        status = second.process.wait(20)
                        self.assertEqual(status, 1, second.transcript())
                        self.assertIn(message, second.transcript())
                    finally:
                        second.process = None
                        second.stop()
        finally:
            busy.stop()

    def test_https(self):
        folder = tempfile.mkdtemp(prefix="kestro-tls-")
        try:
            certificate, key = self.make_certificate(folder)
            keyed_env = {"KESTRO_WEB_CERT": certificate, "KESTRO_WEB_CERT_KEY": key}
            server = Server(BINARY, env=keyed_env)
            server.env["KESTRO_KEY_FILE"] = os.path.join(server.home, "gw.key")
            made = server.command("--new-key", server.env["KESTRO_KEY_FILE"])
            self.assertEqual(made.returncode, 0, made.stderr)
            server.start()
            context = ssl.create_default_context(cafile=certificate)
            context.check_hostname = False
            def answered():
                if server.process.poll() is not None:
                    self.fail("the server ended" + server.transcript())
                attempt = http.client.HTTPSConnection(server.address, server.port,
                                                      context=context, timeout=5)
                attempt.request("GET", "/healthz", headers={"Host": server.host})
                return attempt, attempt.getresponse()
            connection, health = wait_until(answered, "the HTTPS front to answer",
                                            kestro_web.READY_TIMEOUT,
                                            retry_on=(ConnectionRefusedError, ssl.SSLError))
            try:
                self.assertEqual(health.status, 200)
                self.assertEqual(health.read(), b"ok\n")
                link = server.command("--pair", "phone")
                self.assertEqual(link.returncode, 0, link.stderr)
                url = link.stdout.decode().splitlines()[1]
                self.assertTrue(url.startswith(f"https://{server.host}/#token=phone."), url)
                token = url.split("#token=")[1]
                connection.request("POST", "/api/pair", body=json.dumps({"token": token}),
                                   headers={"Host": server.host,
                                            "Content-Type": "application/json"})
                paired = connection.getresponse()
                paired.read()
                self.assertEqual(paired.status, 204)
                cookie = paired.getheader("Set-Cookie")
                self.assertIn("; Secure", cookie)
                self.assertIn("HttpOnly", cookie)
                # Plain HTTP on the same port is no way in.
                with self.assertRaises((Closed, OSError)):
                    answer = server.get("/healthz")
                    self.assertNotEqual(answer.status, 200)
                    raise Closed("answered")
            finally:
                connection.close()
                server.stop()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


# ---- idle connections (opened at the start) ----

class IdleTest(unittest.TestCase):
    def test_idle_connections_are_closed(self):
        for watch in idle_watches:
            with self.subTest(watch.label):
                watch.join(IDLE_DEADLINE + 5)
                kind, detail = watch.outcome or ("error", "still waiting")
                self.assertEqual(kind, "closed", detail)
                if watch.label != "part of a header":
                    self.assertEqual(detail, b"")

    def test_event_stream_outlives_the_idle_limit(self):
        stream_watch.join(KEEP_ALIVE_WINDOW + 15)
        self.assertEqual((stream_watch.outcome or ("error",))[0], "open", stream_watch.outcome)
        self.assertIn(": keep-alive", stream_watch.outcome[1])


def load_tests(loader, tests, pattern):
    """The idle connections' check comes last: their 30 s run alongside the other cases."""
    suite = unittest.TestSuite()
    for case in (ApiTest, HostileTest, ConnectionCapTest, TotalCapTest, DialLimitTest,
                 KeyedTest, Ipv6Test, AdmissionTest, StartTest, IdleTest):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit("usage: test_api.py path/to/kestro [unittest options]")
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)

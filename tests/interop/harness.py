"""Shared harness for the interoperability and fault tests.

Each test gets its own database on the throwaway cluster named by
ORRERY_TEST_PG_URL, its own temp dir holding config.yaml, and its own
orrery process on a free loopback port.  Setting ORRERY_INTEROP_PEER=radicale
runs the same client scripts against a local Radicale instead, which only
checks that the scripts drive the clients correctly: the Orrery-specific
assertions (sharing, paths) are expected to fail there.
"""

import base64
import contextlib
import ctypes
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ET

CALENDAR_QUERY = """<?xml version="1.0" encoding="utf-8"?>
<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
  <D:prop><D:getetag/><C:calendar-data/></D:prop>
  <C:filter><C:comp-filter name="VCALENDAR"/></C:filter>
</C:calendar-query>"""

SKIP_CODE = 77
PEER = os.environ.get("ORRERY_INTEROP_PEER", "")

# Users and calendars every test starts with.  bob's password is stored as a
# $2y$ hash (the form htpasswd writes); the others are hashed at start.
PASSWORDS = {"alice": "alice-secret", "bob": "bob:colon pw", "carol": "carol-secret"}
CALENDARS = [
    # (owner, id, [(grantee, mode)])
    ("alice", "work", [("bob", "read"), ("carol", "read-write")]),
    ("alice", "home", []),
    ("bob", "personal", []),
]


class Failure(Exception):
    pass


def check(cond, message, detail=None):
    """Fails the test with message, and the client's own output if given.
    Against the stand-in peer a failed assertion is only reported, so that
    the whole client script runs through."""
    if not cond:
        if detail:
            message = f"{message}\n--- client output ---\n{detail}\n---------------------"
        if PEER:
            print(f"assertion failed against {PEER}: {message}")
            return
        raise Failure(message)


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP_CODE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def source_dir():
    return os.environ.get("ORRERY_SOURCE_DIR") or os.path.dirname(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(cmd, timeout=60, **kw):
    """Runs cmd and returns (exit status, combined output)."""
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout, text=True, **kw)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return -1, f"{out}\n(timed out after {timeout} s)"


def die_with_parent():
    """In the child: a test killed by its timeout takes its server along."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def bcrypt_hash(password):
    code, out = run(["htpasswd", "-nbBC", "10", "x", password])
    check(code == 0, "htpasswd failed", out)
    return out.strip().split(":", 1)[1]


# --- PostgreSQL ------------------------------------------------------------

class Postgres:
    def __init__(self):
        self.admin_url = os.environ.get("ORRERY_TEST_PG_URL", "")
        self.dir = os.environ.get("ORRERY_TEST_PG_DIR", "")
        self.port = os.environ.get("ORRERY_TEST_PG_PORT", "")

    def psql(self, sql, db=None, check_ok=True):
        url = self.url(db) if db else self.admin_url
        code, out = run(["psql", url, "-v", "ON_ERROR_STOP=1", "-XtAq", "-c", sql])
        if check_ok:
            check(code == 0, f"psql failed: {sql}", out)
        return out

    def url(self, db):
        u = urllib.parse.urlsplit(self.admin_url)
        return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + db, u.query, u.fragment))

    def alive(self):
        code, _ = run(["psql", self.admin_url, "-XtAqc", "SELECT 1"], timeout=10)
        return code == 0

    def _script(self, *args):
        env = dict(os.environ, PG_EXTRA="-c fsync=off -c synchronous_commit=off")
        code, out = run([os.path.join(source_dir(), "scripts", "pg.sh"), *args],
                        timeout=120, env=env)
        check(code == 0, f"pg.sh {args[0]} failed", out)

    def stop(self):
        self._script("stop", self.dir)

    def start(self):
        if not self.alive():
            self._script("start", self.dir, self.port)

    @contextlib.contextmanager
    def restored(self):
        """Whatever happens inside, the shared cluster runs again afterwards."""
        try:
            yield
        finally:
            try:
                self.start()
            except Exception:
                traceback.print_exc()


# --- HTTP ------------------------------------------------------------------

def basic(user, password=None):
    if password is None:
        password = PASSWORDS[user]
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class Response:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        return self.headers.get(name.lower())

    @property
    def text(self):
        return self.body.decode("utf-8", errors="replace")

    def __repr__(self):
        return f"{self.status} {dict(self.headers)} {self.text[:2000]!r}"


def read_response(conn):
    r = conn.getresponse()
    body = r.read()
    return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, body)


# --- iCalendar -------------------------------------------------------------

def ics_event(uid, summary, start="20240105T100000Z", end="20240105T110000Z",
              description=None, kind="VEVENT", extra=()):
    lines = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//orrery tests//EN",
             f"BEGIN:{kind}", f"UID:{uid}", "DTSTAMP:20240101T000000Z",
             f"DTSTART:{start}", f"SUMMARY:{summary}"]
    if kind == "VEVENT":
        lines.append(f"DTEND:{end}")
    else:
        lines.append(f"DUE:{end}")
    if description:
        lines.append(f"DESCRIPTION:{description}")
    lines += list(extra)
    lines += [f"END:{kind}", "END:VCALENDAR"]
    return "\r\n".join(lines) + "\r\n"


def ics_props(text):
    """Properties of the first VEVENT or VTODO as {name: value}: the server
    may reorder and refold, so compare this rather than raw bytes."""
    text = re.sub(r"\r?\n[ \t]", "", text)
    props, inside = {}, False
    for line in text.splitlines():
        if line in ("BEGIN:VEVENT", "BEGIN:VTODO"):
            inside = True
        elif line in ("END:VEVENT", "END:VTODO"):
            break
        elif inside and ":" in line:
            name, value = line.split(":", 1)
            props[name.split(";", 1)[0].upper()] = value
    return props


# --- The server under test -------------------------------------------------

class Orrery:
    """One orrery process in its own temp dir, over its own database."""

    def __init__(self, name):
        self.name = name
        self.binary = os.environ.get("ORRERY_BINARY", "")
        self.pg = Postgres()
        self.peer = os.environ.get("ORRERY_INTEROP_PEER", "")
        if not self.peer and not (self.binary and self.pg.admin_url and self.pg.dir
                                  and self.pg.port):
            skip("ORRERY_BINARY, ORRERY_TEST_PG_URL, ORRERY_TEST_PG_DIR and "
                 "ORRERY_TEST_PG_PORT must be set")
        self.dir = tempfile.mkdtemp(prefix=f"orrery-{name}-")
        self.db = f"orrery_{re.sub(r'[^a-z0-9]', '_', name.lower())}_{os.getpid()}"
        self.proc = None
        self.port = None
        self.log_path = os.path.join(self.dir, "server.log")

    # Paths of the system's layout.
    def principal(self, user):
        return f"/{user}/"

    def home_path(self, user):
        return f"/{user}/" if self.peer == "radicale" else f"/{user}/calendars/"

    def calendar_path(self, owner, cal):
        if self.peer == "radicale":
            return f"/{owner}/{cal}/"
        return f"/{owner}/calendars/{cal}/"

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        try:
            self._open()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _open(self):
        if self.peer == "radicale":
            self._start_radicale()
        else:
            self.pg.psql(f'DROP DATABASE IF EXISTS "{self.db}"')
            self.pg.psql(f'CREATE DATABASE "{self.db}"')
            self._write_config()
            self.start()

    def __exit__(self, exc_type, exc, tb):
        self.kill()
        # Sanitizer reports do not always end the process; they still fail.
        report = self.sanitizer_report() if exc_type is None else None
        if report or exc_type not in (None, SystemExit):
            print(f"--- server log ({self.log_path}) ---")
            print(self.log_text()[-6000:])
        if not self.peer and self.pg.alive():
            self.pg.psql(f'DROP DATABASE IF EXISTS "{self.db}" WITH (FORCE)', check_ok=False)
        shutil.rmtree(self.dir, ignore_errors=True)
        if report:
            raise Failure(f"sanitizer report in the server log: {report}")
        return False

    def _write_config(self):
        self.port = self.port or free_port()
        users = []
        for user, pw in PASSWORDS.items():
            value = bcrypt_hash(pw) if user == "bob" else pw
            users.append(f"  - name: {user}\n    password: '{value}'")
        cals = []
        for owner, cal, grants in CALENDARS:
            entry = f"  - id: {cal}\n    owner: {owner}"
            if grants:
                entry += "\n    access:" + "".join(
                    f"\n      - user: {u}\n        mode: {m}" for u, m in grants)
            cals.append(entry)
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(f"server:\n  bind_address: \"127.0.0.1:{self.port}\"\n"
                    f"database:\n  url: \"{self.pg.url(self.db)}\"\n"
                    "users:\n" + "\n".join(users) + "\n"
                    "calendars:\n" + "\n".join(cals) + "\n")

    def sanitizer_report(self):
        """The first sanitizer line in the server log, or None."""
        m = re.search(r"^.*(runtime error:|ERROR: \w+Sanitizer).*$", self.log_text(), re.M)
        return m and m.group(0)

    def _spawn(self):
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, stdout=subprocess.PIPE,
                                     stderr=log, stdin=subprocess.DEVNULL,
                                     preexec_fn=die_with_parent)
        log.close()

    def _banner(self, timeout):
        """The first line the process prints, or "" if none came in time."""
        banner = []
        reader = threading.Thread(target=lambda: banner.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        return banner[0].decode(errors="replace") if banner else ""

    def start(self, timeout=60):
        """Starts the binary and waits until it accepts connections."""
        self._spawn()
        line = self._banner(timeout)
        check(line.startswith("Starting CalDAV server on "),
              f"no start banner (got {line!r}, exit status {self.proc.poll()})",
              self.log_text())
        self._wait_listening(timeout)

    def _wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            check(self.proc.poll() is None,
                  f"server exited with status {self.proc.returncode}", self.log_text())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                check(time.monotonic() < deadline, "server does not listen", self.log_text())
                time.sleep(0.05)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def log_text(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, user="alice", body=None, headers=None, password=None,
                timeout=30):
        """One request on a fresh connection; path is given decoded."""
        h = {"Authorization": basic(user, password)} if user else {}
        h.update(headers or {})
        if isinstance(body, str):
            body = body.encode()
        conn = self.connection(timeout)
        try:
            conn.request(method, urllib.parse.quote(path), body=body, headers=h)
            return read_response(conn)
        finally:
            conn.close()

    def report_objects(self, path, user="alice"):
        """{href (decoded): (ETag, calendar text)} from one calendar-query."""
        r = self.request("REPORT", path, user, CALENDAR_QUERY,
                         {"Content-Type": "application/xml; charset=utf-8", "Depth": "1"})
        check(r.status == 207, f"calendar-query on {path}: {r}")
        out = {}
        for resp in ET.fromstring(r.body).iter("{DAV:}response"):
            href = urllib.parse.unquote(resp.findtext("{DAV:}href"))
            data = resp.find(".//{urn:ietf:params:xml:ns:caldav}calendar-data")
            if data is not None:
                out[href] = (resp.findtext(".//{DAV:}getetag"), data.text or "")
        return out

    def calendar_data(self, path, user="alice"):
        return {h: text for h, (_, text) in self.report_objects(path, user).items()}

    def db_etags(self):
        """{path: bare tag} of every row of calendar_objects."""
        out = self.pg.psql("SELECT path, etag FROM calendar_objects", db=self.db)
        return dict(line.split("|", 1) for line in out.splitlines() if line)

    def put_ics(self, path, text, user="alice"):
        return self.request("PUT", path, user, text,
                            {"Content-Type": "text/calendar; charset=utf-8"})

    # --- Radicale as a stand-in, only to check the client scripts ---------

    def _start_radicale(self):
        self.port = free_port()
        storage = os.path.join(self.dir, "collections")
        users = os.path.join(self.dir, "users")
        rights = os.path.join(self.dir, "rights")
        with open(users, "w") as f:
            for user, pw in PASSWORDS.items():
                f.write(f"{user}:{bcrypt_hash(pw)}\n")
        with open(rights, "w") as f:
            f.write("[root]\nuser: .+\ncollection:\npermissions: R\n"
                    "[principal]\nuser: .+\ncollection: {user}\npermissions: RW\n"
                    "[own]\nuser: .+\ncollection: {user}/[^/]+\npermissions: rw\n")
            for owner, cal, grants in CALENDARS:
                for grantee, mode in grants:
                    perm = "rw" if mode == "read-write" else "r"
                    f.write(f"[{owner}-{cal}-{grantee}]\nuser: {grantee}\n"
                            f"collection: {owner}/{cal}\npermissions: {perm}\n")
        conf = os.path.join(self.dir, "radicale.conf")
        with open(conf, "w") as f:
            f.write(f"[server]\nhosts = 127.0.0.1:{self.port}\n"
                    f"[auth]\ntype = htpasswd\nhtpasswd_filename = {users}\n"
                    "htpasswd_encryption = bcrypt\n"
                    f"[rights]\ntype = from_file\nfile = {rights}\n"
                    f"[storage]\nfilesystem_folder = {storage}\n")
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "radicale", "--config", conf],
                                     cwd=self.dir, stdout=log, stderr=log)
        log.close()
        self._wait_listening(30)
        for owner, cal, _ in CALENDARS:
            r = self.request("MKCALENDAR", self.calendar_path(owner, cal), owner)
            check(r.status == 201, f"MKCALENDAR failed: {r}")


class PutStream:
    """Client threads that store new objects one after another, each thread
    on its own keep-alive connection, and record how every PUT was answered.
    A PUT whose connection failed before an answer came is recorded with
    status None: it was in flight."""

    def __init__(self, srv, calendar, writers=("alice", "alice", "alice", "carol"),
                 size=1500):
        self.srv, self.calendar, self.writers, self.size = srv, calendar, writers, size
        self.results = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []

    def __enter__(self):
        for n, user in enumerate(self.writers):
            t = threading.Thread(target=self._run, args=(n, user), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(60)
        return False

    def count(self, pred=lambda r: True):
        with self.lock:
            return sum(1 for r in self.results if pred(r))

    def wait_for(self, n, pred=lambda r: r["status"] == 201, timeout=60):
        deadline = time.monotonic() + timeout
        while self.count(pred) < n:
            check(time.monotonic() < deadline, f"fewer than {n} PUTs matched in {timeout} s: "
                  f"{self.summary()}")
            time.sleep(0.02)

    def summary(self):
        with self.lock:
            by = {}
            for r in self.results:
                by[r["status"]] = by.get(r["status"], 0) + 1
        return ", ".join(f"{k}: {v}" for k, v in sorted(by.items(), key=str))

    def _run(self, n, user):
        conn, seq = None, 0
        while not self.stopping.is_set():
            seq += 1
            uid = f"w{n}-{seq}"
            path = f"{self.calendar}{uid}.ics"
            # A long folded description, so that a torn write would show.
            text = ics_event(uid, f"Stream {uid}", description=f"{uid} " + "x" * self.size)
            # sent: when the whole request had been handed to the kernel.
            rec = {"path": path, "user": user, "props": ics_props(text), "status": None,
                   "etag": None, "body": "", "sent": None, "t": time.monotonic(),
                   "took": None}
            try:
                if conn is None:
                    conn = self.srv.connection(timeout=30)
                conn.request("PUT", path, body=text.encode(), headers={
                    "Authorization": basic(user), "Content-Type": "text/calendar"})
                rec["sent"] = time.monotonic()
                r = read_response(conn)
                rec.update(status=r.status, etag=r.header("ETag"), body=r.text)
                if r.header("Connection") == "close":
                    conn.close()
                    conn = None
            except OSError as e:
                rec["body"] = repr(e)
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.02)
            rec["took"] = time.monotonic() - rec["t"]
            with self.lock:
                self.results.append(rec)
        if conn is not None:
            conn.close()

    def verify(self):
        """Every PUT answered 201 is stored whole with the tag it was given;
        every other one is stored whole or not at all; nothing else is
        stored.  Reads back through the server (one calendar-query, which
        also proves every stored text still parses) and through the table."""
        served = self.srv.report_objects(self.calendar)
        db = self.srv.db_etags()
        attempted = {r["path"] for r in self.results}
        check(set(db) <= attempted, f"rows nobody stored: {sorted(set(db) - attempted)[:5]}")
        check(set(served) == set(db), "the server's listing and the table disagree: "
              f"{sorted(set(served) ^ set(db))[:5]}")
        for r in self.results:
            path = r["path"]
            if r["status"] == 201:
                check(path in db, f"{path} was answered 201 but is not stored")
                check(r["etag"] == f'"{db[path]}"' == served[path][0],
                      f"{path}: PUT gave {r['etag']}, table holds {db[path]!r}, "
                      f"listing shows {served[path][0]}")
            elif path not in db:
                continue
            etag, text = served[path]
            check(ics_props(text) == r["props"],
                  f"{path} (answered {r['status']}) is not stored whole: {text!r}")
            check(etag == f'"{db[path]}"', f"{path}: listing shows {etag}, table {db[path]!r}")


def main(scenario):
    """Runs scenario() and turns a failure into a message and exit status 1."""
    try:
        scenario()
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
    print("passed")

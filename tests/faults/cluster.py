"""Private PostgreSQL clusters (a primary, a streaming replica) and orrery
instances over any database URL, for the fault tests that change what the
shared test cluster must keep: replication, promotion, poolers."""

import os
import re
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness
from harness import check


def pg_script(*args, extra=""):
    env = dict(os.environ, PG_EXTRA=extra)
    code, out = harness.run([os.path.join(harness.source_dir(), "scripts", "pg.sh"), *args],
                            timeout=120, env=env)
    check(code == 0, f"pg.sh {' '.join(args)} failed", out)
    return out.strip()


class Cluster:
    """A cluster of its own in a temp dir, on a free loopback port."""

    def __init__(self, name, extra=""):
        self.dir = tempfile.mkdtemp(prefix=f"orrery-{name}-pg-")
        self.port = str(harness.free_port())
        self.extra = extra
        if os.getuid() == 0:
            shutil.chown(self.dir, "postgres")

    def init(self):
        pg_script("init", self.dir)
        return self

    def replica_of(self, primary):
        pg_script("replica", self.dir, primary.port)
        return self

    def start(self, extra=None):
        pg_script("start", self.dir, self.port, extra=self.extra if extra is None else extra)
        return self

    def stop(self):
        pg_script("stop", self.dir)

    def promote(self):
        pg_script("promote", self.dir)

    def url(self, db="postgres"):
        return re.sub(r"/postgres\?", f"/{db}?", pg_script("url", self.dir, self.port))

    def psql(self, sql, db="postgres", check_ok=True, timeout=30):
        code, out = harness.run(["psql", self.url(db), "-v", "ON_ERROR_STOP=1", "-XtAq", "-c", sql],
                                timeout=timeout)
        if check_ok:
            check(code == 0, f"psql failed: {sql}", out)
        return out

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def start_synchronous(primary, standby, db, failure):
    """Starts primary with database db and standby streaming from it, and
    waits until the primary commits only once the standby has the change;
    failure is the message if it never does."""
    primary.init().start()
    primary.psql(f'CREATE DATABASE "{db}"')
    standby.replica_of(primary).start()
    # Set after the base backup, so that a promoted standby does not wait for
    # a standby of its own.
    primary.psql("ALTER SYSTEM SET synchronous_standby_names = 'standby1'")
    primary.psql("SELECT pg_reload_conf()")
    deadline = time.monotonic() + 30
    while primary.psql("SELECT sync_state FROM pg_stat_replication").strip() != "sync":
        check(time.monotonic() < deadline, failure)
        time.sleep(0.1)


_ports = set()


def unique_port():
    """A free port no other instance of this test was given."""
    while True:
        port = harness.free_port()
        if port not in _ports:
            _ports.add(port)
            return port


class Instance(harness.Orrery):
    """An orrery process whose database URL is given: several instances may
    share one database, which the caller creates."""

    def __init__(self, name, url, rows_url=None, database_extra=None):
        super().__init__(name)
        self.port = unique_port()
        self.url, self.rows_url = url, rows_url or url
        self.database_extra = database_extra or {}

    def _open(self):
        self._write_config()
        self.start()

    def __exit__(self, exc_type, exc, tb):
        self.kill()
        report = self.sanitizer_report()
        if report or exc_type not in (None, SystemExit):
            print(f"--- server log of {self.name} ---")
            print(self.log_text()[-4000:])
        shutil.rmtree(self.dir, ignore_errors=True)
        if report and exc_type is None:
            raise harness.Failure(f"sanitizer report in the log of {self.name}: {report}")
        return False

    def spawn(self):
        """Starts the process without waiting, from the calling thread (the
        process dies with the thread that made it)."""
        self._write_config()
        self._spawn()

    def ready(self, timeout=60):
        """After spawn: the banner came and the port listens."""
        line = self._banner(timeout)
        check(line.startswith("Starting CalDAV server on "),
              f"{self.name}: no start banner (exit status {self.proc.poll()})", self.log_text())
        self._wait_listening(timeout)

    def _write_config(self):
        super()._write_config()
        path = os.path.join(self.dir, "config.yaml")
        with open(path) as f:
            text = f.read()
        lines = [f'  url: "{self.url}"'] + [f"  {k}: {v}" for k, v in self.database_extra.items()]
        text = re.sub(r'^  url: ".*"$', lambda _: "\n".join(lines), text, count=1, flags=re.M)
        with open(path, "w") as f:
            f.write(text)

    rows_prefix = "/"

    def db_etags(self):
        """Rows under rows_prefix only: instances sharing a database each
        check their own calendar."""
        code, out = harness.run(["psql", self.rows_url, "-XtAqc",
                                 "SELECT path, etag FROM calendar_objects WHERE "
                                 f"starts_with(path, '{self.rows_prefix}')"], timeout=30)
        check(code == 0, "reading calendar_objects failed", out)
        return dict(line.split("|", 1) for line in out.splitlines() if line)


class Timed:
    """Client threads that each repeat one kind of request on a fresh
    connection and record (start, seconds taken, status, Retry-After).
    make_request(thread, n) gives (method, path, user, body, headers)."""

    def __init__(self, srv, make_request, threads=2, timeout=30):
        self.srv, self.make, self.n, self.timeout = srv, make_request, threads, timeout
        self.results, self.lock = [], threading.Lock()
        self.stopping, self.threads = threading.Event(), []

    def __enter__(self):
        for i in range(self.n):
            t = threading.Thread(target=self._run, args=(i,), daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(self.timeout + 5)
        return False

    def _run(self, i):
        seq = 0
        while not self.stopping.is_set():
            seq += 1
            method, path, user, body, headers = self.make(i, seq)
            start = time.monotonic()
            try:
                r = self.srv.request(method, path, user, body=body, headers=headers,
                                     timeout=self.timeout)
                rec = (start, time.monotonic() - start, r.status, r.header("Retry-After"))
            except OSError as e:
                rec = (start, time.monotonic() - start, None, repr(e))
            with self.lock:
                self.results.append(rec)
            time.sleep(0.01)

    def between(self, t0, t1):
        with self.lock:
            return [r for r in self.results if t0 <= r[0] < t1]

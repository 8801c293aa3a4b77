"""Through pgbouncer in transaction mode (two server connections): eight
instances starting at once on a fresh database all come up, round after
round, and a conditional PUT raced through two instances never wins twice."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import time

import cluster
import harness
from harness import check, ics_event

ROUNDS = 5
STARTS = 8
RACES = 150


class Pgbouncer:
    def __init__(self, pg_port):
        self.dir = tempfile.mkdtemp(prefix="orrery-pgbouncer-")
        self.port = harness.free_port()
        self.pg_port = pg_port
        self.proc = None

    def __enter__(self):
        user = "postgres" if os.getuid() == 0 else None
        conf = os.path.join(self.dir, "pgbouncer.ini")
        with open(conf, "w") as f:
            f.write(PGBOUNCER_INI.format(pg_port=self.pg_port, port=self.port, dir=self.dir,
                                         user=user or os.environ.get("USER", "postgres")))
        cmd = ["/usr/sbin/pgbouncer", conf]
        if user:
            shutil.chown(self.dir, user)
            shutil.chown(conf, user)
            cmd = ["runuser", "-u", user, "--"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=harness.die_with_parent)
        deadline = time.monotonic() + 20
        while True:
            code, _ = harness.run(["psql", self.url("postgres"), "-XtAqc", "SELECT 1"], timeout=10)
            if code == 0:
                return self
            check(self.proc.poll() is None and time.monotonic() < deadline,
                  "pgbouncer does not serve", self.log())
            time.sleep(0.1)

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def url(self, db):
        return f"postgres://postgres@127.0.0.1:{self.port}/{db}?sslmode=disable"

    def log(self):
        try:
            with open(os.path.join(self.dir, "pgbouncer.log"), errors="replace") as f:
                return f.read()[-3000:]
        except OSError:
            return ""


# The snippet the README shows, with test ports and paths.
PGBOUNCER_INI = """\
[databases]
* = host=127.0.0.1 port={pg_port} user={user}

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {port}
unix_socket_dir =
auth_type = any
pool_mode = transaction
default_pool_size = 2
max_client_conn = 200
logfile = {dir}/pgbouncer.log
"""


def start_all(instances):
    for i in instances:
        i.spawn()
    errors = []
    for i in instances:
        try:
            i.ready()
        except harness.Failure as e:
            errors.append(str(e))
    return errors


def race(a, b, rounds):
    """Two creates of one new path at once, through a and b: how many
    rounds did not end with exactly one 201 and one 412."""
    work = a.calendar_path("alice", "work")
    violations = []
    with concurrent.futures.ThreadPoolExecutor(2) as ex:
        for n in range(rounds):
            path = f"{work}race-{n}.ics"
            text = ics_event(f"race-{n}", "Race")
            futs = [ex.submit(s.request, "PUT", path, "alice", text,
                              {"Content-Type": "text/calendar", "If-None-Match": "*"})
                    for s in (a, b)]
            got = sorted(f.result().status for f in futs)
            if got != [201, 412]:
                violations.append((n, got))
    return violations


def scenario():
    pg = harness.Postgres()
    if not (pg.admin_url and os.environ.get("ORRERY_BINARY")):
        harness.skip("ORRERY_BINARY and ORRERY_TEST_PG_URL must be set")
    if not os.path.exists("/usr/sbin/pgbouncer"):
        harness.skip("pgbouncer is not installed")
    with Pgbouncer(pg.port) as bouncer:
        for rnd in range(ROUNDS):
            db = f"orrery_bouncer_{os.getpid()}_{rnd}"
            pg.psql(f'DROP DATABASE IF EXISTS "{db}"')
            pg.psql(f'CREATE DATABASE "{db}"')
            instances = [cluster.Instance(f"bouncer{rnd}-{i}", bouncer.url(db),
                                          rows_url=pg.url(db)) for i in range(STARTS)]
            try:
                errors = start_all(instances)
                check(not errors, f"round {rnd}: {len(errors)} of {STARTS} starts failed: "
                      f"{errors[0][:1500] if errors else ''}")
                counts = pg.psql("SELECT (SELECT count(*) FROM users) || ' ' || "
                                 "(SELECT count(*) FROM calendars)", db=db).strip()
                check(counts == "3 3", f"round {rnd}: users and calendars {counts}")
                dead = [i.name for i in instances if not i.alive()]
                check(not dead, f"round {rnd}: instances ended: {dead}",
                      "\n".join(i.log_text()[-800:] for i in instances if not i.alive()))
                if rnd == ROUNDS - 1:
                    bad = race(instances[0], instances[1], RACES)
                    print(f"conditional race: {RACES} rounds, {len(bad)} violations")
                    check(not bad, f"both or neither won: {bad[:5]}")
            finally:
                for i in instances:
                    i.__exit__(None, None, None)
                pg.psql(f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)', check_ok=False)
        print(f"{ROUNDS} rounds of {STARTS} concurrent starts through pgbouncer: all came up")


if __name__ == "__main__":
    harness.main(scenario)

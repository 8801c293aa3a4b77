"""Rolling restart behind haproxy: two instances over one database, a stream
of PUTs and GETs through the balancer, each instance stopped with SIGTERM
and started again, one after the other. Prints how the requests fared.

    ORRERY_BINARY=build/orrery ORRERY_TEST_PG_URL=... python3 bench/rolling_restart.py

Needs haproxy and a PostgreSQL admin URL (scripts/pg.sh url); loopback only.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "interop"))
import harness
from harness import basic, free_port, ics_event, read_response

CLIENTS = 4
RESTARTS = 3  # rounds of restarting both instances


class Instance:
    def __init__(self, binary, workdir, port, db_url, name):
        self.binary, self.port, self.name = binary, port, name
        self.dir = os.path.join(workdir, name)
        os.makedirs(self.dir)
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(f'server:\n  bind_address: "127.0.0.1:{port}"\n'
                    f'database:\n  url: "{db_url}"\n'
                    f"users:\n  - name: alice\n    password: '{harness.bcrypt_hash('alice-secret')}'\n"
                    "calendars:\n  - id: work\n    owner: alice\n")
        self.proc = None

    def start(self):
        log = open(os.path.join(self.dir, "server.log"), "ab")
        self.proc = subprocess.Popen([self.binary], cwd=self.dir, stdout=subprocess.DEVNULL,
                                     stderr=log, preexec_fn=harness.die_with_parent)
        log.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                import socket
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError(f"{self.name} does not listen")

    def stop(self):
        """SIGTERM, then wait; gives (exit status, seconds to exit)."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        return code, time.monotonic() - t0


def main():
    binary = os.path.abspath(os.environ.get("ORRERY_BINARY", "build/orrery"))
    pg = harness.Postgres()
    if not pg.admin_url or not shutil.which("haproxy"):
        print("needs ORRERY_TEST_PG_URL and haproxy")
        sys.exit(2)
    db = f"orrery_rolling_{os.getpid()}"
    pg.psql(f'CREATE DATABASE "{db}"')
    work = tempfile.mkdtemp(prefix="orrery-rolling-")
    front = free_port()
    instances = [Instance(binary, work, free_port(), pg.url(db), n) for n in ("a", "b")]
    haproxy = None
    try:
        for inst in instances:
            inst.start()
        cfg = os.path.join(work, "haproxy.cfg")
        with open(cfg, "w") as f:
            f.write(f"""global
  maxconn 256
defaults
  mode http
  timeout connect 1s
  timeout client 30s
  timeout server 30s
  retries 3
  option redispatch
frontend f
  bind 127.0.0.1:{front}
  default_backend orrery
backend orrery
  balance roundrobin
  default-server check inter 200ms fall 1 rise 2
""" + "".join(f"  server {i.name} 127.0.0.1:{i.port}\n" for i in instances))
        haproxy = subprocess.Popen(["haproxy", "-f", cfg], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=harness.die_with_parent)
        time.sleep(1)

        results, lock, stopping = [], threading.Lock(), threading.Event()
        path = "/alice/calendars/work/"

        def client(n):
            import http.client
            conn, seq = None, 0
            while not stopping.is_set():
                seq += 1
                uid = f"c{n}-{seq}"
                for method in ("PUT", "GET"):
                    rec = {"method": method, "path": f"{path}{uid}.ics", "status": None}
                    try:
                        if conn is None:
                            conn = http.client.HTTPConnection("127.0.0.1", front, timeout=30)
                        body = ics_event(uid, f"Stream {uid}").encode() if method == "PUT" else None
                        conn.request(method, rec["path"], body=body,
                                     headers={"Authorization": basic("alice", "alice-secret"),
                                              "Content-Type": "text/calendar"})
                        r = read_response(conn)
                        rec["status"] = r.status
                    except OSError as e:
                        rec["error"] = type(e).__name__
                        if conn is not None:
                            conn.close()
                        conn = None
                    with lock:
                        results.append(rec)
                    if rec["status"] != 201 and method == "PUT":
                        break

        threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
        for t in threads:
            t.start()
        time.sleep(1)
        stops = []
        for _ in range(RESTARTS):
            for inst in instances:
                stops.append(inst.stop())
                inst.start()
                time.sleep(0.6)  # two health checks: back in the balancer
        time.sleep(1)
        stopping.set()
        for t in threads:
            t.join(60)

        stored = set(pg.psql("SELECT path FROM calendar_objects", db=db).split())
        puts = [r for r in results if r["method"] == "PUT"]
        gets = [r for r in results if r["method"] == "GET"]
        failed = [r for r in results if r["status"] is None or r["status"] >= 500
                  or (r["method"] == "GET" and r["status"] != 200)]
        acked_lost = [r for r in puts if r["status"] == 201 and r["path"] not in stored]
        unacked_stored = [r for r in puts if r["status"] != 201 and r["path"] in stored]
        print(f"restarts: {len(stops)} (SIGTERM to exit: "
              f"{', '.join(f'{s:.2f} s' for _, s in stops)}; exit statuses "
              f"{sorted(set(c for c, _ in stops))})")
        print(f"requests: {len(results)} ({len(puts)} PUT, {len(gets)} GET)")
        print(f"failed: {len(failed)} "
              f"({', '.join(sorted(set(str(r.get('error') or r['status']) for r in failed))) or '-'})")
        print(f"PUTs acknowledged but not stored: {len(acked_lost)}")
        print(f"PUTs stored without acknowledgement: {len(unacked_stored)}")
    finally:
        if haproxy:
            haproxy.kill()
            haproxy.wait()
        for inst in instances:
            if inst.proc and inst.proc.poll() is None:
                inst.proc.kill()
                inst.proc.wait()
        pg.psql(f'DROP DATABASE IF EXISTS "{db}" WITH (FORCE)', check_ok=False)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

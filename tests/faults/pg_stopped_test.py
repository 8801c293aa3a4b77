"""PostgreSQL stopped and restarted under a serving process: the pool stays
within its bound, hands out no dead connection after a restart, answers 500
while the database is away, and recovers by itself once it is back."""

import concurrent.futures
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness
from harness import PASSWORDS, check, ics_event

DEPTH1 = {"Depth": "1"}


def scenario():
    with harness.Orrery("pg_stopped") as srv, srv.pg.restored():
        work = srv.calendar_path("alice", "work")
        r = srv.put_ics(work + "a.ics", ics_event("a", "Before"))
        check(r.status == 201, f"PUT before the fault: {r}")

        def burst(n=48):
            """n concurrent requests of a few kinds; their statuses."""
            calls = [("PROPFIND", work, "alice", None, DEPTH1), ("GET", work + "a.ics", "bob", None, None),
                     ("REPORT", work, "carol", harness.CALENDAR_QUERY,
                      {"Content-Type": "application/xml"})]
            with concurrent.futures.ThreadPoolExecutor(n) as ex:
                futs = [ex.submit(srv.request, *calls[i % len(calls)]) for i in range(n)]
                return [f.result() for f in futs]

        # Open connections never exceed the pool's bound, even under a burst.
        bound = max(4, os.cpu_count() or 1)
        peak, sampling = [0], threading.Event()

        def sample():
            while not sampling.is_set():
                out = srv.pg.psql("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                  f"'{srv.db}'", check_ok=False).strip()
                if out.isdigit():
                    peak[0] = max(peak[0], int(out))

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            answers = burst() + burst()
        finally:
            sampling.set()
            sampler.join()
        check(all(a.status in (200, 207) for a in answers),
              f"burst before the fault: {[a.status for a in answers]}")
        check(0 < peak[0] <= bound, f"{peak[0]} connections open, the bound is {bound}")

        # Restart the database while the pool holds idle connections: none of
        # them may be handed out dead.
        srv.pg.stop()
        srv.pg.start()
        answers = burst()
        bad = [a for a in answers if a.status not in (200, 207)]
        check(not bad, f"{len(bad)} of {len(answers)} requests failed right after a database "
              f"restart; first: {bad[:1]}")

        # With the database away every request is answered 500 by the gate,
        # which logs the user, and the process stays up.
        srv.pg.stop()
        for method, path, body, headers in (
                ("PROPFIND", work, None, DEPTH1), ("GET", work + "a.ics", None, None),
                ("PUT", work + "b.ics", ics_event("b", "During"), {"Content-Type": "text/calendar"})):
            r = srv.request(method, path, "alice", body, headers)
            check(r.status == 500 and r.text == "Internal Server Error\n",
                  f"{method} with the database stopped: {r}")
        check(srv.alive(), "the process ended while the database was away")
        log = srv.log_text()
        check("auth error for alice: " in log, "no \"auth error for alice\" line", log)
        check(all(pw not in log for pw in PASSWORDS.values()), "a password is in the log", log)

        # Back: the first request and all after it succeed without a restart.
        srv.pg.start()
        r = srv.request("GET", work + "a.ics")
        check(r.status == 200, f"first GET after the database came back: {r}")
        r = srv.put_ics(work + "b.ics", ics_event("b", "After"))
        check(r.status == 201, f"PUT after the database came back: {r}")
        answers = burst()
        check(all(a.status in (200, 207) for a in answers),
              f"burst after recovery: {[a.status for a in answers]}")
        check(srv.db_etags().keys() == {work + "a.ics", work + "b.ics"},
              f"stored: {sorted(srv.db_etags())}")


if __name__ == "__main__":
    harness.main(scenario)

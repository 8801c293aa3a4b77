"""The synchronous standby disappears under PUTs and GETs: commits stall, yet
every request is answered within its deadline (stalled PUTs with 503 and
Retry-After, GETs from the connections writes leave free), and PUTs are
stored again once the standby is back; every PUT answered 201 is stored."""

import os
import time

import cluster
import harness
from harness import check, ics_event

PG = "-c fsync=off -c full_page_writes=off"
# The request deadline (8 s after the header) and time to write the answer.
ANSWER_BOUND = 10.5
OUTAGE = 14


def scenario():
    if not os.environ.get("ORRERY_BINARY"):
        harness.skip("ORRERY_BINARY must be set")
    db = "orrery_sync_standby"
    primary = cluster.Cluster("sync-primary", extra=PG)
    standby = cluster.Cluster("sync-standby", extra=f"{PG} -c cluster_name=standby1")
    try:
        cluster.start_synchronous(primary, standby, db, "the standby never became synchronous")

        srv = cluster.Instance("sync-standby", primary.url(db),
                               database_extra={"pool_size": 4, "pool_wait_seconds": 2})
        with srv:
            work = srv.calendar_path("alice", "work")
            srv.rows_prefix = work
            fixed = srv.calendar_path("bob", "personal") + "fixed.ics"
            r = srv.put_ics(fixed, ics_event("fixed", "Fixed"), user="bob")
            check(r.status == 201, f"PUT before the fault: {r}")
            # More writers than the pool lets writes hold.
            puts = harness.PutStream(srv, work, writers=("alice",) * 4 + ("carol",) * 2)
            gets = cluster.Timed(srv, lambda i, n: ("GET", fixed, "bob", None, None), threads=3)
            with puts, gets:
                puts.wait_for(20)
                t_gone = time.monotonic()
                standby.stop()
                time.sleep(OUTAGE)
                t_back = time.monotonic()
                standby.start()
                puts.wait_for(10, lambda r: r["status"] == 201 and r["t"] > t_back + 1,
                              timeout=40)
            t_end = time.monotonic()

            during = [r for r in puts.results if t_gone + 1 <= r["t"] < t_back]
            get_during = gets.between(t_gone + 1, t_back)
            slowest_put = max(r["took"] for r in puts.results)
            slowest_get = max(r[1] for r in gets.results)
            put_503 = [r for r in during if r["status"] == 503]
            get_ok = [r for r in get_during if r[2] == 200]
            print(f"standby gone {t_back - t_gone:.0f} s: PUTs {len(during)} "
                  f"({len(put_503)} answered 503), GETs {len(get_during)} ({len(get_ok)} 200); "
                  f"slowest answer PUT {slowest_put:.1f} s, GET {slowest_get:.1f} s; "
                  f"all PUTs {puts.summary()}; {t_end - t_back:.1f} s to store again")
            check(slowest_put < ANSWER_BOUND and slowest_get < ANSWER_BOUND,
                  f"an answer took {max(slowest_put, slowest_get):.1f} s")
            check(put_503, "no PUT met the stalled commits; the test proves nothing")
            check(all(r["status"] in (201, 503) for r in during),
                  f"a PUT failed otherwise: {[r for r in during if r['status'] not in (201, 503)][:1]}")
            check(all(r[2] in (200, 503) for r in get_during),
                  f"a GET failed otherwise: {[r for r in get_during if r[2] not in (200, 503)][:1]}")
            check(len(get_ok) >= 0.8 * len(get_during),
                  f"only {len(get_ok)} of {len(get_during)} GETs were served")
            after = srv.request("GET", fixed, "bob")
            check(after.status == 200, f"GET after the standby came back: {after}")
            check("whether it was stored is unknown" in srv.log_text(),
                  "no log line says a cancelled write's outcome is unknown", srv.log_text()[-3000:])
            check(srv.alive(), "the process ended")
            puts.verify()
    finally:
        primary.remove()
        standby.remove()


if __name__ == "__main__":
    harness.main(scenario)

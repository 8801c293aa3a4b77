"""A primary with a synchronous streaming replica (pg_basebackup -R), two
instances on a multi-host URL, a stream of PUTs and GETs; the primary is
stopped and the replica promoted. Requests fail only inside the window,
both instances recover without a restart, and every acknowledged PUT is on
the new primary."""

import os
import time

import cluster
import harness
from harness import check, ics_event

PG = "-c fsync=off -c full_page_writes=off"


def failures(records):
    return [r for r in records if r["status"] not in (200, 201)]


def scenario():
    if not os.environ.get("ORRERY_BINARY"):
        harness.skip("ORRERY_BINARY must be set")
    db = "orrery_failover"
    primary = cluster.Cluster("failover-primary", extra=PG)
    replica = cluster.Cluster("failover-replica", extra=f"{PG} -c cluster_name=standby1")
    try:
        cluster.start_synchronous(primary, replica, db,
                                  "the replica never became a synchronous standby")

        hosts = f"127.0.0.1:{primary.port},127.0.0.1:{replica.port}"
        url = (f"postgres://postgres@{hosts}/{db}?sslmode=disable"
               "&target_session_attrs=read-write&connect_timeout=3")
        a = cluster.Instance("failover-a", url, rows_url=replica.url(db))
        b = cluster.Instance("failover-b", url, rows_url=replica.url(db))
        with a, b:
            a.rows_prefix = a.calendar_path("alice", "work")
            b.rows_prefix = b.calendar_path("alice", "home")
            fixed = a.calendar_path("bob", "personal") + "fixed.ics"
            r = a.put_ics(fixed, ics_event("fixed", "Fixed"), user="bob")
            check(r.status == 201, f"PUT before the fault: {r}")
            gets = [cluster.Timed(srv, lambda i, n: ("GET", fixed, "bob", None, None))
                    for srv in (a, b)]
            streams = [harness.PutStream(a, a.rows_prefix, writers=("alice", "carol")),
                       harness.PutStream(b, b.rows_prefix, writers=("alice", "alice"))]
            for s in streams + gets:
                s.__enter__()
            try:
                for s in streams:
                    s.wait_for(30)
                t_stop = time.monotonic()
                primary.stop()
                time.sleep(1.0)
                replica.promote()
                t_promoted = time.monotonic()
                for s in streams:
                    s.wait_for(30, lambda r: r["status"] == 201 and r["t"] > t_promoted,
                               timeout=60)
            finally:
                for s in streams + gets:
                    s.__exit__(None, None, None)

            print(f"primary stopped; replica promoted {t_promoted - t_stop:.1f} s later")
            for srv, s, g in zip((a, b), streams, gets):
                puts = s.results
                get_recs = [{"t": t, "took": took, "status": st} for t, took, st, _ in g.results]
                bad = failures(puts) + failures(get_recs)
                check(bad, f"{srv.name}: no request met the failover; the test proves nothing")
                early = [r for r in bad if r["t"] + r["took"] < t_stop]
                check(not early, f"{srv.name}: requests failed before the primary stopped: "
                      f"{early[:2]}")
                first = min(r["t"] for r in bad)
                last = max(r["t"] + r["took"] for r in bad)
                check(last < t_promoted + 15,
                      f"{srv.name}: requests still failed {last - t_promoted:.1f} s after promotion")
                acked = sum(1 for r in puts if r["status"] == 201)
                print(f"{srv.name}: failure window {last - first:.1f} s "
                      f"(from {first - t_stop:+.1f} s to {last - t_stop:+.1f} s after the stop); "
                      f"PUTs {s.summary()}; GETs failed {len(failures(get_recs))} of "
                      f"{len(get_recs)}")
                # Every PUT answered 201 is on the promoted replica.
                s.verify()
                print(f"{srv.name}: {acked} acknowledged PUTs, 0 lost")
            check(a.alive() and b.alive(), "an instance ended during the failover")
    finally:
        primary.remove()
        replica.remove()


if __name__ == "__main__":
    harness.main(scenario)

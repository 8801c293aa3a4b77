"""PostgreSQL restarted in the middle of a stream of PUTs from several
clients: every PUT answered 201 is stored with the tag it was given, none
answered otherwise is half-stored, and storing works again afterwards."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness
from harness import check


def scenario():
    with harness.Orrery("pg_restart_puts") as srv, srv.pg.restored():
        work = srv.calendar_path("alice", "work")
        with harness.PutStream(srv, work) as stream:
            stream.wait_for(20)
            srv.pg.stop()
            time.sleep(0.5)
            srv.pg.start()
            ok_before = stream.count(lambda r: r["status"] == 201)
            stream.wait_for(ok_before + 20)
        print(f"PUTs: {stream.summary()}")
        check(srv.alive(), "the process ended during the database restart")
        failed = [r for r in stream.results if r["status"] not in (201, None)]
        check(failed, "no PUT met the outage; the test proves nothing")
        check(all(r["status"] == 500 for r in failed),
              f"a PUT failed with a status other than 500: "
              f"{[r for r in failed if r['status'] != 500][:1]}")
        stream.verify()


if __name__ == "__main__":
    harness.main(scenario)

"""The server killed with SIGKILL in the middle of a stream of PUTs and
started again: every PUT answered 201 is stored whole with its tag; the
only other objects present are PUTs that were in flight, each whole."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness
from harness import check


def scenario():
    with harness.Orrery("sigkill_puts") as srv:
        work = srv.calendar_path("alice", "work")
        with harness.PutStream(srv, work) as stream:
            stream.wait_for(30)
            srv.kill()
            time.sleep(0.3)
            srv.start()
            ok_before = stream.count(lambda r: r["status"] == 201)
            stream.wait_for(ok_before + 20)
        print(f"PUTs: {stream.summary()}")
        lost = [r for r in stream.results if r["status"] is None]
        check(lost, "no PUT was cut off by the kill; the test proves nothing")
        check(all(r["status"] in (201, None) for r in stream.results),
              f"a PUT got an error answer: {[r for r in stream.results if r['status'] not in (201, None)][:1]}")
        stream.verify()
        # Only a PUT that was being served at the kill can have been stored
        # without an answer: at most one per writer.
        stored = srv.db_etags()
        unanswered = [r["path"] for r in lost if r["path"] in stored]
        check(len(unanswered) <= len(stream.writers),
              f"{len(unanswered)} unanswered PUTs are stored, more than were in flight")


if __name__ == "__main__":
    harness.main(scenario)

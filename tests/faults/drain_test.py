"""SIGTERM in the middle of a stream of PUTs: the listener closes at once,
every request sent before the signal is answered in full (one whose body is
still arriving included), idle keep-alive connections are closed, every
acknowledged PUT is stored and none without its answer, and the process ends
with status 0. A second signal during a drain ends the process at once."""

import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))
import harness
from harness import basic, check, ics_event


def start_slow_put(srv, path, uid):
    """A PUT whose header and half of whose body are sent; gives the socket
    and the rest of the body."""
    body = ics_event(uid, "Slow upload", description="y" * 4000).encode()
    head = (f"PUT {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {basic('alice')}\r\n"
            f"Content-Type: text/calendar\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
    half = len(body) // 2
    s.sendall(head + body[:half])
    return s, body[half:]


def read_answer(s):
    """Reads until the server closes; gives (status, headers text, body)."""
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else None
    return status, "\n".join(lines[1:]).lower(), body


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True
    except OSError:  # reached the queue just as the listener closed
        return False


def wait_refused(srv, timeout=5):
    deadline = time.monotonic() + timeout
    while not refused(srv.port):
        check(time.monotonic() < deadline, "the server still accepts connections after the signal")
        time.sleep(0.01)


def scenario():
    with harness.Orrery("drain") as srv:
        work = srv.calendar_path("alice", "work")

        # An idle keep-alive connection, after one answered request.
        idle = socket.create_connection(("127.0.0.1", srv.port), timeout=30)
        idle.sendall(f"OPTIONS {work} HTTP/1.1\r\nHost: x\r\nAuthorization: {basic('alice')}\r\n"
                     "\r\n".encode())
        check(idle.recv(65536).startswith(b"HTTP/1.1 204"), "OPTIONS on the idle connection")

        with harness.PutStream(srv, work) as stream:
            stream.wait_for(20)
            slow, rest = start_slow_put(srv, work + "slow.ics", "slow")
            time.sleep(0.2)  # the slow PUT's header is read by now
            signalled = time.monotonic()
            srv.proc.send_signal(signal.SIGTERM)

            wait_refused(srv)
            check(srv.alive(), "the process ended while a request was still arriving")
            idle.settimeout(2)
            try:
                check(idle.recv(1) == b"", "the idle connection got bytes instead of its end")
            except socket.timeout:
                check(False, "the idle keep-alive connection stays open during the drain")

            slow.sendall(rest)
            status, headers, body = read_answer(slow)
            check(status == 201, f"the PUT whose body arrived during the drain: {status} {body!r}")
            check("connection: close" in headers, f"no Connection: close during the drain: {headers}")
        try:
            code = srv.proc.wait(30)
        except Exception:
            code = None
        check(code == 0, f"exit status after the drain: {code}", srv.log_text())
        print(f"PUTs: {stream.summary()}")

        cut = [r for r in stream.results
               if r["sent"] is not None and r["sent"] < signalled and r["status"] != 201]
        check(not cut, f"{len(cut)} requests sent before the signal got no full answer: {cut[:2]}")
        srv.start()  # verify reads back through a server
        check(work + "slow.ics" in srv.db_etags(), "the slow PUT is not stored")
        check(srv.request("DELETE", work + "slow.ics").status == 204, "DELETE of the slow PUT")
        stream.verify()
        stored = srv.db_etags()
        unanswered = [r["path"] for r in stream.results
                      if r["status"] is None and r["path"] in stored]
        check(not unanswered, f"stored without an answer: {unanswered}")
        log = srv.log_text()
        check(re.search(r"drain: stopped accepting", log), "no line for the drain's start", log)
        m = re.search(r"drain: done, (\d+) requests finished", log)
        check(m and int(m.group(1)) >= 1, "no line for the drain's end with its count", log)

        # A second signal does not wait for the request still arriving.
        slow, rest = start_slow_put(srv, work + "cut.ics", "cut")
        time.sleep(0.2)
        srv.proc.send_signal(signal.SIGTERM)
        wait_refused(srv)
        t0 = time.monotonic()
        srv.proc.send_signal(signal.SIGTERM)
        try:
            code = srv.proc.wait(5)
        except Exception:
            code = None
        check(code is not None and time.monotonic() - t0 < 2,
              "the second signal did not end the process at once", srv.log_text())
        check(code == 1, f"exit status after a second signal: {code}")
        check("drain: second signal" in srv.log_text(), "no line for the second signal",
              srv.log_text())
        try:
            slow.sendall(rest)
        except OSError:
            pass
        srv.start()
        check(work + "cut.ics" not in srv.db_etags(), "the cut PUT was stored")


if __name__ == "__main__":
    harness.main(scenario)

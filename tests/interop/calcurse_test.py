"""calcurse with its calcurse-caldav sync script: an initial pull, an event
and a to-do made in calcurse pushed to the server (calcurse writes them
without DTSTAMP), a change on the server pulled, and two more syncs that
must find nothing to do and leave no duplicates on either side."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness
from harness import PASSWORDS, check, ics_event, ics_props

CALCURSE = shutil.which("calcurse", path="/usr/bin:/bin")
SYNC = "/usr/bin/calcurse-caldav"
# The script starts "env python3", which may find a Python without httplib2;
# Debian's own has it.
PYTHON = "/usr/bin/python3"


def scenario():
    if not CALCURSE or not os.path.exists(SYNC):
        harness.skip("calcurse (with calcurse-caldav) is not installed")
    code, out = harness.run([PYTHON, "-c", "import httplib2"])
    if code != 0:
        harness.skip("python3-httplib2 is not installed")
    with harness.Orrery("calcurse") as srv:
        work = srv.calendar_path("alice", "work")
        base = srv.dir
        data = os.path.join(base, "data")
        state = os.path.join(base, "caldav")
        os.makedirs(data)
        os.makedirs(os.path.join(state, "hooks"))
        config = os.path.join(state, "config")
        with open(config, "w") as f:
            f.write(f"""[General]
Binary = {CALCURSE}
Hostname = 127.0.0.1:{srv.port}
Path = {work}
AuthMethod = basic
HTTPS = No
InsecureSSL = No
DryRun = No
Verbose = Yes
SyncFilter = cal,todo

[Auth]
Username = alice
Password = {PASSWORDS['alice']}
""")
        os.chmod(config, 0o600)
        env = dict(os.environ, HOME=base, TZ="UTC", LC_ALL="C.UTF-8")

        def sync(*args):
            code, out = harness.run(
                [PYTHON, SYNC, "--config", config, "--datadir", data,
                 "--lockfile", os.path.join(state, "lock"),
                 "--syncdb", os.path.join(state, "sync.db"),
                 "--hookdir", os.path.join(state, "hooks"), "-v", *args],
                env=env, timeout=120)
            check(code == 0, f"calcurse-caldav {' '.join(args)} exited with {code}", out)
            return out

        def local_items():
            """Summaries of calcurse's appointments and to-dos, as it keeps them."""
            items = []
            for name, sep in (("apts", "|"), ("todo", "] ")):
                path = os.path.join(data, name)
                if os.path.exists(path):
                    with open(path) as f:
                        items += [line.rstrip("\n").split(sep, 1)[1] for line in f if sep in line]
            return sorted(items)

        def server_items():
            return sorted(ics_props(t)["SUMMARY"] for t in srv.calendar_data(work).values())

        # The server starts with an event and a to-do; the first run pulls them.
        for uid, kind in (("srv-ev", "VEVENT"), ("srv-todo", "VTODO")):
            r = srv.put_ics(f"{work}{uid}.ics", ics_event(uid, f"Server {kind}", kind=kind))
            check(r.status == 201, f"seed PUT: {r}")
        out = sync("--init=keep-remote")
        check(local_items() == ["Server VEVENT", "Server VTODO"],
              f"calcurse after the initial pull: {local_items()}", out)

        # An appointment and a to-do made in calcurse, in its own data files
        # (what its editor writes), reach the server on the next run.
        with open(os.path.join(data, "apts"), "a") as f:
            f.write("01/10/2024 @ 17:00 -> 01/10/2024 @ 18:00 |Made in calcurse\n")
        with open(os.path.join(data, "todo"), "a") as f:
            f.write("[3] Calcurse task\n")
        out = sync()
        want = ["Calcurse task", "Made in calcurse", "Server VEVENT", "Server VTODO"]
        check(server_items() == want, f"server after the push: {server_items()}", out)
        pushed = [ics_props(t) for t in srv.calendar_data(work).values()]
        check(all(p.get("DTSTAMP") for p in pushed), f"an object without DTSTAMP: {pushed}")

        # A change on the server reaches calcurse in place of the old version.
        hrefs = {ics_props(t)["UID"]: h for h, t in srv.calendar_data(work).items()}
        r = srv.put_ics(hrefs["srv-ev"], ics_event("srv-ev", "Changed on the server"))
        check(r.status == 201, f"server-side change: {r}")
        out = sync()
        want = ["Calcurse task", "Changed on the server", "Made in calcurse", "Server VTODO"]
        check(local_items() == want, f"calcurse after the server change: {local_items()}", out)

        # Three syncs in all since the change: nothing moves, nothing doubles.
        for _ in range(2):
            out = sync()
            check("0 items imported" in out and "0 items exported" in out,
                  "a sync with nothing to do moved items", out)
        check(local_items() == want, f"calcurse at the end: {local_items()}")
        check(server_items() == want, f"server at the end: {server_items()}")


if __name__ == "__main__":
    harness.main(scenario)

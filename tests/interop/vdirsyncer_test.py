"""vdirsyncer between a filesystem storage and the server: discover, a first
two-way sync, a change on the server, a change and a delete on the local
side, each followed by a sync, and both sides compared at the end."""

import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness
from harness import PASSWORDS, check, ics_event, ics_props

VDIRSYNCER = shutil.which("vdirsyncer", path="/usr/bin:/bin")


def scenario():
    if not VDIRSYNCER:
        harness.skip("vdirsyncer is not installed")
    with harness.Orrery("vdirsyncer") as srv:
        work = srv.calendar_path("alice", "work")
        base = srv.dir
        local = os.path.join(base, "local")
        config = os.path.join(base, "vdirsyncer.conf")
        with open(config, "w") as f:
            f.write(f"""[general]
status_path = "{base}/status/"

[pair cal]
a = "local"
b = "remote"
collections = ["from b"]
conflict_resolution = "b wins"

[storage local]
type = "filesystem"
path = "{local}/"
fileext = ".ics"

[storage remote]
type = "caldav"
url = "{srv.base_url}/"
username = "alice"
password = "{PASSWORDS['alice']}"
""")
        env = dict(os.environ, HOME=base, LC_ALL="C.UTF-8")

        def vdirsyncer(*args):
            code, out = harness.run([VDIRSYNCER, "-c", config, *args], env=env,
                                    input="y\n" * 10, timeout=120)
            check(code == 0, f"vdirsyncer {' '.join(args)} exited with {code}", out)
            return out

        def local_items():
            d = os.path.join(local, "work")
            items = {}
            for name in os.listdir(d):
                with open(os.path.join(d, name), newline="") as f:
                    p = ics_props(f.read())
                items[p["UID"]] = p["SUMMARY"]
            return items

        def server_items():
            return {p["UID"]: p["SUMMARY"]
                    for p in (ics_props(t) for t in srv.calendar_data(work).values())}

        # One object starts on the server, two locally.
        r = srv.put_ics(work + "srv-1.ics", ics_event("srv-1", "From the server"))
        check(r.status == 201, f"seed PUT: {r}")
        out = vdirsyncer("discover")
        for coll in ("work", "home"):
            check(os.path.isdir(os.path.join(local, coll)),
                  f"discover made no local collection {coll}", out)
        for uid, summary in (("loc-1", "Local one"), ("loc-2", "Local two")):
            with open(os.path.join(local, "work", uid + ".ics"), "w", newline="") as f:
                f.write(ics_event(uid, summary))

        # First sync: uploads the local items and fetches the server's.
        vdirsyncer("sync")
        want = {"srv-1": "From the server", "loc-1": "Local one", "loc-2": "Local two"}
        check(server_items() == want, f"server after first sync: {server_items()}")
        check(local_items() == want, f"local after first sync: {local_items()}")

        # A change on the server side reaches the local side.
        hrefs = {ics_props(t)["UID"]: h for h, t in srv.calendar_data(work).items()}
        r = srv.put_ics(hrefs["loc-1"], ics_event("loc-1", "Changed on the server"))
        check(r.status == 201, f"server-side change: {r}")
        vdirsyncer("sync")
        want["loc-1"] = "Changed on the server"
        check(local_items() == want, f"local after server change: {local_items()}")

        # A change and a delete on the local side reach the server.
        d = os.path.join(local, "work")
        for name in os.listdir(d):
            path = os.path.join(d, name)
            with open(path, newline="") as f:
                uid = ics_props(f.read())["UID"]
            if uid == "srv-1":
                with open(path, "w", newline="") as f:
                    f.write(ics_event("srv-1", "Changed locally"))
            elif uid == "loc-2":
                os.remove(path)
        vdirsyncer("sync")
        want["srv-1"] = "Changed locally"
        del want["loc-2"]

        # A last sync must find nothing to do; then both sides agree.
        vdirsyncer("sync")
        check(server_items() == want, f"server at the end: {server_items()}")
        check(local_items() == want, f"local at the end: {local_items()}")


if __name__ == "__main__":
    harness.main(scenario)

"""Change detection with real clients: python3-caldav's objects() and its
sync-token updates, for the owner and for a grantee who must not learn of
private items; and tsdav's syncCalendars, which notices a changed calendar by
its getctag / sync-token and then fetches the changes with sync-collection.
tsdav comes from the npm registry into a temporary folder."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness
from harness import PASSWORDS, check, ics_event

try:
    import caldav
    from caldav.lib import error as caldav_error
except ImportError:
    harness.skip("python3-caldav is not installed")

TSDAV = "tsdav@2.3.4"


def client(srv, user):
    return caldav.DAVClient(url=srv.base_url + "/", username=user, password=PASSWORDS[user])


def urls(objects):
    return sorted(o.url.path for o in objects)


def private_event(uid, summary):
    text = ics_event(uid, summary)
    return text.replace("BEGIN:VEVENT\r\n", "BEGIN:VEVENT\r\nCLASS:PRIVATE\r\n", 1)


def python_caldav(srv):
    work_path = srv.calendar_path("alice", "work")
    work = client(srv, "alice").calendar(url=srv.base_url + work_path)
    bob_work = client(srv, "bob").calendar(url=srv.base_url + work_path)

    one = work.save_event(ics_event("sync-1", "One"))
    two = work.save_event(ics_event("sync-2", "Two"))
    secret = work.save_event(private_event("sync-p", "Secret"))

    mine = work.objects(load_objects=True)
    check(urls(mine) == sorted([one.url.path, two.url.path, secret.url.path]),
          f"objects() gave {urls(mine)}")
    check(mine.sync_token, "objects() brought no sync token")
    theirs = bob_work.objects(load_objects=True)
    check(urls(theirs) == sorted([one.url.path, two.url.path]),
          f"the grantee's objects() gave {urls(theirs)}")

    updated, deleted = mine.sync()
    check(not updated and not deleted, f"sync without changes: {urls(updated)}, {urls(deleted)}")

    # A change to the private item alone is news to the owner only.
    secret.vobject_instance.vevent.summary.value = "Secret moved"
    secret.save()
    bob_token = theirs.sync_token
    updated, deleted = theirs.sync()
    check(not updated and not deleted, f"the grantee heard of a private change: {urls(updated)}")
    check(theirs.sync_token == bob_token, "the grantee's token moved for a private change")
    updated, deleted = mine.sync()
    check(urls(updated) == [secret.url.path], f"owner's sync after a private change: {urls(updated)}")

    # Edit, create and delete: each side hears of what it may see.
    one.vobject_instance.vevent.summary.value = "One edited"
    one.save()
    three = work.save_event(ics_event("sync-3", "Three"))
    two.delete()
    for name, coll, want in (("owner", mine, [one.url.path, three.url.path]),
                             ("grantee", theirs, [one.url.path, three.url.path])):
        updated, deleted = coll.sync()
        check(urls(updated) == sorted(want), f"{name}'s sync updated {urls(updated)}")
        check(urls(deleted) == [two.url.path], f"{name}'s sync deleted {urls(deleted)}")
    check(urls(mine) == sorted([one.url.path, three.url.path, secret.url.path]),
          f"owner's copy after sync: {urls(mine)}")
    check(urls(theirs) == sorted([one.url.path, three.url.path]),
          f"grantee's copy after sync: {urls(theirs)}")
    edited = next(o for o in theirs if o.url.path == one.url.path)
    check("One edited" in edited.data, f"grantee's copy of the edit: {edited.data!r}")

    # A token the server never gave is refused, not taken for "nothing new".
    try:
        work.objects_by_sync_token("urn:orrery:sync:nope:all:1")
        check(False, "a made-up sync token was accepted")
    except caldav_error.DAVError:
        pass


class Tsdav:
    """tsdav in a node process, driven one JSON line at a time."""

    def __init__(self, srv, user, modules):
        env = dict(os.environ, NODE_PATH=modules)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tsdav_sync.js")
        self.proc = subprocess.Popen(["node", script, srv.base_url + "/", user, PASSWORDS[user]],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                     text=True, preexec_fn=harness.die_with_parent)

    def ask(self, cmd):
        self.proc.stdin.write(json.dumps({"cmd": cmd}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        check(line, f"tsdav ended on {cmd}")
        answer = json.loads(line)
        check("error" not in answer, f"tsdav {cmd}: {answer.get('error')}")
        return answer

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def install_tsdav(folder):
    npm = shutil.which("npm")
    check(npm and shutil.which("node"), "node and npm are needed (scripts/install-deps.sh)")
    r = subprocess.run([npm, "install", "--prefix", folder, "--no-audit", "--no-fund",
                        "--no-save", "--loglevel=error", TSDAV],
                       capture_output=True, text=True, timeout=150)
    check(r.returncode == 0, f"npm install {TSDAV} failed: {r.stderr[-2000:]}")
    return os.path.join(folder, "node_modules")


def tsdav(srv, modules):
    # A calendar of its own, so that python-caldav's objects stay out of it.
    cal_path = srv.calendar_path("alice", "home")
    other_path = srv.calendar_path("alice", "work")
    first = srv.put_ics(cal_path + "ts-1.ics", ics_event("ts-1", "First"))
    check(first.status == 201, f"PUT: {first}")

    ts = Tsdav(srv, "alice", modules)
    try:
        cals = {c["url"]: c for c in ts.ask("fetch")["calendars"]}
        cal = cals.get(cal_path)
        check(cal, f"tsdav found no {cal_path} among {sorted(cals)}")
        check(cal["ctag"] and cal["syncToken"], f"no ctag or sync token: {cal}")
        check("syncCollection" in cal["reports"], f"reports: {cal['reports']}")
        check(cal["objects"] == [cal_path + "ts-1.ics"], f"objects: {cal['objects']}")

        quiet = ts.ask("sync")
        check(not quiet["updated"], f"syncCalendars without changes updated {quiet['updated']}")

        check(srv.put_ics(cal_path + "ts-2.ics", ics_event("ts-2", "Second")).status == 201,
              "second PUT")
        check(srv.request("DELETE", cal_path + "ts-1.ics").status == 204, "DELETE")
        changed = ts.ask("sync")
        got = {c["url"]: c for c in changed["updated"]}
        check(list(got) == [cal_path], f"syncCalendars updated {list(got)}")
        check(got[cal_path]["objects"] == [cal_path + "ts-2.ics"],
              f"after sync tsdav holds {got[cal_path]['objects']}")
        check(other_path not in got, "an untouched calendar was reported changed")
        check(not ts.ask("sync")["updated"], "a second sync found changes again")
    finally:
        ts.close()


def scenario():
    folder = tempfile.mkdtemp(prefix="orrery-tsdav-")
    try:
        modules = install_tsdav(folder)
        with harness.Orrery("sync_clients") as srv:
            python_caldav(srv)
            tsdav(srv, modules)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    harness.main(scenario)

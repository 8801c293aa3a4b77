"""A plain WebDAV look at a calendar: cadaver lists it and fetches an
object, curl does the same by hand with PROPFIND and GET."""

import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness
from harness import PASSWORDS, check, ics_event, ics_props

CADAVER = shutil.which("cadaver", path="/usr/bin:/bin")
CURL = shutil.which("curl", path="/usr/bin:/bin")


def scenario():
    if not (CADAVER and CURL):
        harness.skip("cadaver and curl are needed")
    with harness.Orrery("webdav_look") as srv:
        work = srv.calendar_path("alice", "work")
        tags = {}
        for name, summary in (("one.ics", "First"), ("two words.ics", "Second")):
            r = srv.put_ics(work + name, ics_event(name, summary))
            check(r.status == 201 and r.header("ETag"), f"PUT {name}: {r}")
            tags[name] = r.header("ETag")

        # cadaver reads its credentials from ~/.netrc.
        with open(os.path.join(srv.dir, ".netrc"), "w") as f:
            f.write(f"machine 127.0.0.1 login alice password {PASSWORDS['alice']}\n")
        os.chmod(os.path.join(srv.dir, ".netrc"), 0o600)
        fetched = os.path.join(srv.dir, "fetched.ics")
        code, out = harness.run(
            [CADAVER, srv.base_url + work], cwd=srv.dir,
            env=dict(os.environ, HOME=srv.dir, LC_ALL="C.UTF-8"),
            input=f"ls\nget one.ics {fetched}\nquit\n")
        # Objects carry no size or date here, which cadaver's listing flags
        # beside each name; the names are what is asserted.
        check(code == 0 and "one.ics" in out and "two words.ics" in out,
              "cadaver ls does not list both objects", out)
        check(os.path.exists(fetched), "cadaver get fetched nothing", out)
        with open(fetched, newline="") as f:
            check(ics_props(f.read())["SUMMARY"] == "First", "cadaver got the wrong object", out)

        # The same look with curl: PROPFIND Depth 1 names the calendar and both
        # objects with the ETags the PUTs gave; GET returns the object.
        user = f"alice:{PASSWORDS['alice']}"
        code, out = harness.run(
            [CURL, "-sS", "-u", user, "-X", "PROPFIND", "-H", "Depth: 1",
             "-H", "Content-Type: application/xml",
             "--data", '<propfind xmlns="DAV:"><prop><getetag/><resourcetype/></prop></propfind>',
             "-w", "\n%{http_code}", srv.base_url + work])
        body, _, status = out.rpartition("\n")
        check(code == 0 and status == "207", "curl PROPFIND failed", out)
        etags = {}
        for resp in ET.fromstring(body).iter("{DAV:}response"):
            etags[resp.findtext("{DAV:}href")] = resp.findtext(".//{DAV:}getetag")
        check(set(etags) == {work, work + "one.ics", work + "two%20words.ics"},
              f"PROPFIND hrefs {sorted(etags)}", out)
        check(etags[work + "one.ics"] == tags["one.ics"]
              and etags[work + "two%20words.ics"] == tags["two words.ics"],
              f"PROPFIND ETags {etags} differ from the PUTs' {tags}", out)

        code, out = harness.run([CURL, "-sS", "-u", user, "-i", srv.base_url + work +
                                 "two%20words.ics"])
        head, _, body = out.replace("\r\n", "\n").partition("\n\n")
        check(code == 0 and re.match(r"HTTP/1\.1 200", head), "curl GET failed", out)
        check(re.search(r"(?im)^content-type: text/calendar", head)
              and re.search(rf"(?im)^etag: {re.escape(tags['two words.ics'])}$", head),
              "GET headers lack text/calendar or the PUT's ETag", out)
        check(ics_props(body)["SUMMARY"] == "Second", "GET body is not the stored object", out)


if __name__ == "__main__":
    harness.main(scenario)

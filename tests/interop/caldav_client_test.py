"""python3-caldav against a live server: discovery, the calendar list with
sharing, create/fetch/edit/delete of an event and a to-do, events(), todos()
and date searches that get only what they ask for, a multiget, and a
read-only grantee refused on write."""

import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness
from harness import PASSWORDS, check, ics_event, ics_props

try:
    import caldav
    from caldav.lib import error as caldav_error
except ImportError:
    harness.skip("python3-caldav is not installed")


def client(srv, user, start="/"):
    return caldav.DAVClient(url=srv.base_url + start, username=user,
                            password=PASSWORDS[user])


def paths(objects):
    return sorted(o.url.path for o in objects)


def scenario():
    with harness.Orrery("caldav_client") as srv:
        work_path = srv.calendar_path("alice", "work")
        home_path = srv.calendar_path("alice", "home")

        # Discovery: both entry points lead to alice's principal and home set.
        for start in ("/.well-known/caldav", "/"):
            principal = client(srv, "alice", start).principal()
            check(principal.url.path == "/alice/",
                  f"principal from {start} is {principal.url}")
            check(principal.calendar_home_set.url.path == srv.home_path("alice"),
                  f"home set from {start} is {principal.calendar_home_set.url}")

        cals = principal.calendars()
        check(paths(cals) == sorted([work_path, home_path]),
              f"alice's calendars: {paths(cals)}")
        work = next(c for c in cals if c.url.path == work_path)
        check(work.get_display_name() == "work", f"display name {work.get_display_name()!r}")

        # The grantee sees the owner's shared calendar next to its own, and
        # nothing it holds no grant on.
        bob = client(srv, "bob")
        bob_cals = bob.principal().calendars()
        check(work_path in paths(bob_cals) and home_path not in paths(bob_cals)
              and srv.calendar_path("bob", "personal") in paths(bob_cals),
              f"bob's calendars: {paths(bob_cals)}")
        bob_work = (next((c for c in bob_cals if c.url.path == work_path), None)
                    or bob.calendar(url=srv.base_url + work_path))

        # Create.
        event = work.save_event(ics_event("ev-1", "Planning", "20240105T100000Z",
                                          "20240105T110000Z"))
        todo = work.save_todo(ics_event("td-1", "Write report", "20240105T090000Z",
                                        "20240106T170000Z", kind="VTODO"))
        later = work.save_event(ics_event("ev-2", "Review", "20240320T100000Z",
                                          "20240320T110000Z"))

        # Fetch: by URL (GET) and by UID (calendar-query).
        fetched = work.event_by_url(event.url)
        check(ics_props(fetched.data)["SUMMARY"] == "Planning", f"GET gave {fetched.data!r}")
        check(fetched.props.get("{DAV:}getetag"), "GET answer carries no ETag")
        check(ics_props(work.todo_by_uid("td-1").data)["SUMMARY"] == "Write report",
              "to-do not found by UID")

        # Edit both; the new text and a new ETag come back.
        old_tag = fetched.props["{DAV:}getetag"]
        fetched.vobject_instance.vevent.summary.value = "Planning (moved)"
        fetched.save()
        again = work.event_by_url(event.url)
        check(ics_props(again.data)["SUMMARY"] == "Planning (moved)",
              f"edited event reads back as {again.data!r}")
        check(again.props["{DAV:}getetag"] != old_tag, "ETag unchanged after an edit")
        t = work.todo_by_uid("td-1")
        t.vobject_instance.vtodo.summary.value = "Write the report"
        t.save()
        check(ics_props(work.todo_by_uid("td-1").data)["SUMMARY"] == "Write the report",
              "edited to-do did not read back")

        # Filtered queries: events() and todos() give what they name, a date
        # search exactly what falls in its range.
        utc = datetime.timezone.utc
        check(paths(work.events()) == sorted([event.url.path, later.url.path]),
              f"events() gave {paths(work.events())}")
        done = work.save_todo(ics_event("td-2", "Done already", "20240105T090000Z",
                                        "20240106T170000Z", kind="VTODO",
                                        extra=["STATUS:COMPLETED", "COMPLETED:20240105T120000Z"]))
        check(paths(work.todos()) == [todo.url.path], f"todos() gave {paths(work.todos())}")
        check(paths(work.todos(include_completed=True)) == sorted([todo.url.path, done.url.path]),
              f"todos(include_completed=True) gave {paths(work.todos(include_completed=True))}")
        found = work.date_search(datetime.datetime(2024, 1, 5, tzinfo=utc),
                                 datetime.datetime(2024, 1, 6, tzinfo=utc), expand=False)
        check(paths(found) == [event.url.path], f"date search gave {paths(found)}")
        y2030 = work.save_event(ics_event("ev-2030", "New year", "20300115T100000Z",
                                          "20300115T110000Z"))
        y2031 = work.save_event(ics_event("ev-2031", "Year after", "20310115T100000Z",
                                          "20310115T110000Z"))
        weekly = work.save_event(ics_event("ev-weekly", "Weekly", "20291201T100000Z",
                                           "20291201T110000Z", extra=["RRULE:FREQ=WEEKLY"]))
        january = work.search(start=datetime.datetime(2030, 1, 1, tzinfo=utc),
                              end=datetime.datetime(2030, 2, 1, tzinfo=utc), event=True,
                              expand=False)
        check(paths(january) == sorted([y2030.url.path, weekly.url.path]),
              f"search over January 2030 gave {paths(january)}")
        for obj in (done, y2030, y2031, weekly):
            obj.delete()

        # Multiget of two objects by href.
        got = work.calendar_multiget([event.url, later.url])
        check(paths(got) == sorted([event.url.path, later.url.path]),
              f"multiget gave {paths(got)}")
        summaries = sorted(ics_props(o.data)["SUMMARY"] for o in got)
        check(summaries == ["Planning (moved)", "Review"], f"multiget summaries {summaries}")

        # The read-only grantee reads but may not write, and its refused PUT
        # leaves nothing behind.
        check(event.url.path in paths(bob_work.events()), "bob cannot see the shared event")
        try:
            bob_work.save_event(ics_event("bob-1", "Sneaky"))
            check(False, "a read-only grantee could store an event")
        except caldav_error.AuthorizationError as e:
            check(e.reason == "Forbidden", f"refusal was not 403: {e}")
        check(not any(ics_props(o.data).get("UID") == "bob-1" for o in work.events()),
              "the refused event was stored")

        # Delete: gone for GET and for listings.
        event.delete()
        todo.delete()
        for obj in (event, todo):
            try:
                work.event_by_url(obj.url)
                check(False, f"{obj.url} still there after DELETE")
            except caldav_error.NotFoundError:
                pass
        check(paths(work.events()) == [later.url.path], f"left after deletes: {paths(work.events())}")


if __name__ == "__main__":
    harness.main(scenario)

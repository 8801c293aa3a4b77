// Drives tsdav for sync_clients_test.py: one JSON command per input line,
// one JSON answer per output line.
//   {"cmd": "fetch"}  calendars with their objects, kept as the local copy
//   {"cmd": "sync"}   syncCalendars against the local copy, which it updates
const readline = require("readline");
const { createDAVClient } = require("tsdav");

const [serverUrl, username, password] = process.argv.slice(2);

const summary = (cal) => ({
  url: new URL(cal.url).pathname,
  ctag: cal.ctag ?? null,
  syncToken: cal.syncToken ?? null,
  reports: cal.reports ?? [],
  objects: (cal.objects ?? []).map((o) => new URL(o.url).pathname).sort(),
});

(async () => {
  const client = await createDAVClient({
    serverUrl,
    credentials: { username, password },
    authMethod: "Basic",
    defaultAccountType: "caldav",
  });
  let calendars = [];
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    const { cmd } = JSON.parse(line);
    let answer;
    try {
      if (cmd === "fetch") {
        calendars = await client.fetchCalendars();
        for (const cal of calendars) cal.objects = await client.fetchCalendarObjects({ calendar: cal });
        answer = { calendars: calendars.map(summary) };
      } else if (cmd === "sync") {
        const result = await client.syncCalendars({ oldCalendars: calendars, detailedResult: true });
        for (const cal of result.updated) {
          const i = calendars.findIndex((c) => c.url === cal.url);
          if (i >= 0) calendars[i] = cal;
        }
        answer = {
          updated: result.updated.map(summary),
          created: result.created.map(summary),
          deleted: result.deleted.map(summary),
        };
      } else {
        answer = { error: `unknown command ${cmd}` };
      }
    } catch (e) {
      answer = { error: String(e && e.stack ? e.stack : e) };
    }
    process.stdout.write(JSON.stringify(answer) + "\n");
  }
})().catch((e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.stack ? e.stack : e) }) + "\n");
  process.exit(1);
});

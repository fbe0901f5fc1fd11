/*
 * Answers the status server's requests: a path selects the metrics text, the health verdict, the
 * state as JSON, or one of three static documents held here as string constants. The page arrives
 * with placeholders; its script then fetches /api/state, fills the tables and, one second after
 * each answer or failure, asks again. Element ids in the page, class names in the style and keys
 * in the JSON are therefore one contract with the script, and must change together. The JSON has
 * two shapes: a bridge with an unnamed platform puts machines and events at the top level, while
 * named platforms each carry their own, which the script flattens into the same tables.
 */
#include "status_page.h"

#include "json.h"
#include "payloads.h"

namespace bridge {

namespace {

// The script finds its targets by id, and fill looks for a tbody inside the table, so the empty
// bodies must stay. The row-platform row is hidden, not removed, when platforms are named: at each
// poll the rows for their links are inserted before it.
const char kPage[] = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>sdk4200-bridge</title>
<link rel="stylesheet" href="/status.css">
<script src="/status.js" defer></script>
</head>
<body>
<header><h1>sdk4200-bridge <span id="prefix"></span></h1><p id="updated">loading&hellip;</p></header>
<section><h2>Links</h2>
<table><tbody>
<tr id="row-platform"><th>Platform</th><td id="link-platform">?</td></tr>
<tr><th>Broker</th><td id="link-broker">?</td></tr>
<tr><th>Health</th><td id="health">?</td></tr>
</tbody></table></section>
<section><h2>Outbox</h2>
<table><tbody>
<tr><th>Entries</th><td id="outbox-entries">?</td></tr>
<tr><th>Oldest</th><td id="outbox-oldest">?</td></tr>
<tr><th>Dropped</th><td id="outbox-dropped">?</td></tr>
</tbody></table></section>
<section><h2>Machines</h2>
<table id="machines"><thead><tr><th>Machine</th><th>Status</th><th>Last heard</th><th>Areas</th><th>Last event</th></tr></thead><tbody></tbody></table></section>
<section><h2>Open alarms</h2>
<table id="open-alarms"><thead><tr><th>Since</th><th>Machine</th><th>Area</th><th>Zone</th><th>Code</th><th>Type</th><th>Event</th></tr></thead><tbody></tbody></table></section>
<section><h2>Last events</h2>
<table id="events"><thead><tr><th>Time</th><th>Machine</th><th>Area</th><th>Zone</th><th>Code</th><th>Type</th><th>Event</th><th>Kind</th></tr></thead><tbody></tbody></table></section>
</body>
</html>
)";

// Some class names are values from the JSON: the script uses a link's "up" or "down", and a
// machine's status, as both the cell's text and its class. Renaming such a value loses its colour
// unless the rule here follows.
const char kStyle[] = R"(body { font-family: sans-serif; margin: 1em; color: #222; }
table { border-collapse: collapse; margin-bottom: 1em; }
th, td { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
.up, .online, .disarmed { color: #070; }
.down, .offline, .alarm, .failing { color: #b00; font-weight: bold; }
.armed, .armed_stay { color: #a50; font-weight: bold; }
.unknown, .stale { color: #777; }
)";

// Platform texts go in with textContent only: nothing they hold is markup.
const char kScript[] = R"('use strict';
function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text === null || text === undefined ? '' : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function fill(id, rows, build) {
  const body = document.querySelector('#' + id + ' tbody');
  body.replaceChildren();
  for (const r of rows) { const tr = document.createElement('tr'); build(tr, r); body.appendChild(tr); }
}
function setText(id, text, cls) {
  const e = document.getElementById(id);
  e.textContent = text;
  e.className = cls || '';
}
// Several platforms: a row for each one's link, and each machine and event
// under its platform's name.
function flatten(s) {
  if (!s.platforms) return;
  const row = document.getElementById('row-platform');
  for (const old of document.querySelectorAll('tr.platform-link')) old.remove();
  s.machines = [];
  s.events = [];
  for (const p of s.platforms) {
    const tr = document.createElement('tr');
    tr.className = 'platform-link';
    const th = document.createElement('th');
    th.textContent = 'Platform ' + p.name;
    tr.appendChild(th);
    cell(tr, p.link, p.link);
    row.parentNode.insertBefore(tr, row);
    for (const m of p.machines) { m.platform = p.name; s.machines.push(m); }
    for (const e of p.events) { e.machine = p.name + ' ' + e.machine; s.events.push(e); }
  }
  s.events.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  row.hidden = true;
}
function show(s) {
  flatten(s);
  setText('prefix', s.prefix);
  setText('updated', 'updated ' + s.time);
  if (!s.platforms) setText('link-platform', s.links.platform, s.links.platform);
  setText('link-broker', s.links.broker, s.links.broker);
  setText('health', s.health.healthy ? 'ok' : s.health.reasons.join('; '), s.health.healthy ? 'up' : 'failing');
  setText('outbox-entries', s.outbox.entries + ' of ' + s.outbox.cap);
  setText('outbox-oldest', s.outbox.oldest_age_s === null ? 'empty' : s.outbox.oldest_age_s.toFixed(1) + ' s');
  setText('outbox-dropped', String(s.outbox.dropped));
  const open = [];
  fill('machines', s.machines, (tr, m) => {
    tr.dataset.machine = m.ip + ':' + m.port;
    cell(tr, (m.platform ? m.platform + ' ' : '') + (m.name ? m.name + ' ' : '') + m.ip + ':' + m.port);
    cell(tr, m.status, m.status);
    cell(tr, m.last_heard);
    cell(tr, m.areas.map(a => a.area + ' ' + a.arming).join(', '));
    cell(tr, m.last_event ? m.last_event.cidcode + ' ' + m.last_event.type + ' ' + m.last_event.memo : '');
    for (const a of m.areas) for (const o of a.open_alarms) open.push([m, o]);
  });
  fill('open-alarms', open, (tr, [m, o]) => {
    cell(tr, o.time); cell(tr, (m.platform ? m.platform + ' ' : '') + m.ip + ':' + m.port); cell(tr, o.area); cell(tr, o.zone);
    cell(tr, o.cidcode); cell(tr, o.type, 'alarm'); cell(tr, o.memo, 'alarm');
  });
  fill('events', s.events.slice().reverse(), (tr, e) => {
    cell(tr, e.time); cell(tr, e.machine); cell(tr, e.area); cell(tr, e.zone);
    cell(tr, e.cidcode); cell(tr, e.type); cell(tr, e.memo); cell(tr, e.kind);
  });
}
async function poll() {
  try {
    const r = await fetch('/api/state', {cache: 'no-store'});
    show(await r.json());
  } catch (e) {
    setText('updated', 'the bridge does not answer: ' + e, 'stale');
  }
  setTimeout(poll, 1000);
}
poll();
)";

// The result brings its own quotation marks, so stateJson joins it straight after a colon.
std::string quoted(const std::string& s) {
  std::string out;
  tools::appendJsonString(s, &out);
  return out;
}

// The gauges are taken once by the caller, so links, outbox and health describe one moment.
// Machines and events come from separate calls on the site, so a message applied between them can
// show in one and not yet in the other.
std::string stateJson(const StatusSources& s, const BridgeGauges& g) {
  const int64_t now = unixMsNow();
  char age[32];
  std::snprintf(age, sizeof age, "%.3f", static_cast<double>(g.outboxOldestAgeMs) / 1000.0);
  // The first platform's name decides the shape for the whole list; an empty list counts as
  // unnamed.
  const bool named = !s.platforms.empty() && !s.platforms.front().name.empty();
  std::string links, sites;
  if (!named) {
    // With no gauges for the platform, the link reads "down".
    const bool up = !g.platforms.empty() && g.platforms.front().up;
    links = "\"platform\":" + quoted(up ? "up" : "down") + ",";
    if (!s.platforms.empty())
      sites = ",\"machines\":" + s.platforms.front().site->snapshotJson() +
              ",\"events\":" + s.platforms.front().site->recentEventsJson();
  } else {
    // The leading comma is needed because this text is appended directly after the health object.
    // links stays empty in this branch, so the links object holds the broker alone.
    sites = ",\"platforms\":[";
    for (size_t i = 0; i < s.platforms.size(); ++i) {
      // Gauges are matched to platforms by position, so both lists must keep the same order; a
      // platform beyond the end of the gauges reads "down".
      const bool up = i < g.platforms.size() && g.platforms[i].up;
      sites += std::string(i ? "," : "") + "{\"name\":" + quoted(s.platforms[i].name) +
               ",\"link\":" + quoted(up ? "up" : "down") +
               ",\"machines\":" + s.platforms[i].site->snapshotJson() +
               ",\"events\":" + s.platforms[i].site->recentEventsJson() + "}";
    }
    sites += "]";
  }
  // A negative oldest age means there is no entry to measure and becomes null, which the page
  // shows as "empty". Otherwise 1500 ms becomes 1.500 here and "1.5 s" on the page.
  return "{\"time\":" + quoted(isoTime(now)) + ",\"prefix\":" + quoted(s.prefix) + ",\"links\":{" + links +
         "\"broker\":" + quoted(g.brokerUp ? "up" : "down") +
         "},\"outbox\":{\"entries\":" + std::to_string(g.outboxDepth) +
         ",\"cap\":" + std::to_string(g.outboxCap) +
         ",\"oldest_age_s\":" + (g.outboxOldestAgeMs < 0 ? std::string("null") : std::string(age)) +
         ",\"dropped\":" + std::to_string(g.dropped) +
         "},\"health\":" + judgeHealth(g, s.stallLimitS).json() + sites + "}";
}

}  // namespace

// The path is compared whole, so one with a query string or an extra trailing slash gets the 404
// unless the caller has stripped it. Gauges are read afresh for each request that needs them. Only
// /health and the fallback set a status; the other branches rely on the default of HttpResponse.
HttpResponse answerRequest(const StatusSources& s, const std::string& path) {
  HttpResponse r;
  if (path == "/metrics") {
    // The media type of the Prometheus text format, which tells a scraper how to parse the body.
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.body = s.metrics->text(s.gauges());
  } else if (path == "/health") {
    HealthVerdict v = judgeHealth(s.gauges(), s.stallLimitS);
    // A probe can judge by the status code alone; the body carries the verdict in both cases.
    r.status = v.healthy ? 200 : 503;
    r.contentType = "application/json";
    r.body = v.json() + "\n";
  } else if (path == "/api/state") {
    // An unhealthy bridge does not change the status here: the verdict travels inside the
    // document, and the page shows its reasons.
    r.contentType = "application/json";
    r.body = stateJson(s, s.gauges());
  } else if (path == "/" || path == "/index.html") {
    r.contentType = "text/html; charset=utf-8";
    r.body = kPage;
  } else if (path == "/status.js") {
    r.contentType = "text/javascript; charset=utf-8";
    r.body = kScript;
  } else if (path == "/status.css") {
    r.contentType = "text/css; charset=utf-8";
    r.body = kStyle;
  } else {
    r.status = 404;
    r.body = "not found: /metrics, /health, /api/state or /\n";
  }
  return r;
}

}  // namespace bridge

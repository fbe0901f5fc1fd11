/*
 * Keeps the last known state of machines, areas and zones in memory and mirrors it in two SQLite
 * tables, reached through the runner given to open. A message passes through change, which updates
 * the maps under mutex_, files the touched rows in pending_ and returns one journal line for
 * storeIn to write. compact later writes the pending rows and deletes the journal lines they
 * cover; open loads the rows and replays the remaining lines through the same applyLocked. Keys
 * gathered in changed_ become retained publications in takeChanged. The callbacks given to the
 * runner do not lock mutex_, since open and close hold it while they run.
 */
#include "site_state.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "bridge_log.h"
#include "json.h"

namespace bridge {

namespace {

// One row per machine, area, zone and open alarm; the key is a JSON list
// (["a", ip, port, area]) so that no text of the platform can make two
// keys alike.
std::string schema(const std::string& entity, const std::string& journal) {
  // Inserting only doc lets SQLite number the journal row one above the highest present, so ORDER
  // BY seq is the order of arrival. Once the journal is empty the numbers start at 1 again, which
  // is why compact reads the highest one afresh on each run.
  return "CREATE TABLE IF NOT EXISTS " + entity + "(key TEXT PRIMARY KEY, doc TEXT NOT NULL) WITHOUT ROWID;" +
         "CREATE TABLE IF NOT EXISTS " + journal + "(seq INTEGER PRIMARY KEY, doc TEXT NOT NULL);";
}

// Rows written per transaction when the journal is folded in: each
// transaction holds the outbox's connection for a millisecond or two.
constexpr size_t kCompactRows = 200;

std::string quoted(const std::string& s) {
  std::string out;
  tools::appendJsonString(s, &out);
  return out;
}

int intOf(const tools::JsonValue& object, const char* key, int fallback) {
  const tools::JsonValue* v = object.find(key);
  int n = fallback;
  if (v) tools::jsonInt32(*v, &n);
  return n;
}

// Reads the number's own text as 64 bits, since milliseconds since 1970 do not fit an int. A
// member that is absent or not a number gives 0, which timeMembers writes as null.
int64_t int64Of(const tools::JsonValue& object, const char* key) {
  const tools::JsonValue* v = object.find(key);
  return v && v->type == tools::JsonValue::Type::Number ? std::strtoll(v->text.c_str(), nullptr, 10) : 0;
}

std::string textOf(const tools::JsonValue& object, const char* key) {
  const tools::JsonValue* v = object.find(key);
  return v && v->type == tools::JsonValue::Type::String ? v->text : "";
}

// Zero stands for a time that is not known. Both members stay in the document then, so subscribers
// find the same shape: "time":null,"time_ms":null.
std::string timeMembers(const char* name, int64_t ms) {
  if (ms == 0) return "\"" + std::string(name) + "\":null,\"" + name + "_ms\":null";
  return "\"" + std::string(name) + "\":" + quoted(isoTime(ms)) + ",\"" + name +
         "_ms\":" + std::to_string(ms);
}

std::string makeEventDoc(const SiteEvent& e) {
  return "{\"cidcode\":" + quoted(e.cidcode) + ",\"level\":" + std::to_string(e.level) +
         ",\"type\":" + quoted(e.type) + ",\"memo\":" + quoted(e.memo) + ",\"kind\":" + quoted(e.kind) +
         ",\"area\":" + std::to_string(e.area) + ",\"zone\":" + std::to_string(e.zone) + "," +
         timeMembers("time", e.atMs) + "}";
}

// Relies on json having been filled by makeEventDoc, as eventFrom and applyLocked do. Code that
// changes an event's fields later has to make the text again, or the documents show the old
// values.
const std::string& eventDoc(const SiteEvent& e) { return e.json; }

// Reads back what storedEvent wrote, so the member names of the two must agree: a name changed on
// one side loads as an empty text or 0. The published text is rebuilt here from the milliseconds.
SiteEvent eventFrom(const tools::JsonValue& v) {
  SiteEvent e;
  e.cidcode = textOf(v, "cidcode");
  e.type = textOf(v, "type");
  e.memo = textOf(v, "memo");
  e.kind = textOf(v, "kind");
  e.level = intOf(v, "level", 0);
  e.area = intOf(v, "area", 0);
  e.zone = intOf(v, "zone", 0);
  e.atMs = int64Of(v, "time_ms");
  e.json = makeEventDoc(e);
  return e;
}

std::string lastEvent(bool has, const SiteEvent& e) { return has ? eventDoc(e) : std::string("null"); }

// An event as a row keeps its time in milliseconds only: the text is for
// subscribers, and each alarm writes its event in up to four rows.
std::string storedEvent(const SiteEvent& e) {
  return "{\"cidcode\":" + quoted(e.cidcode) + ",\"level\":" + std::to_string(e.level) +
         ",\"type\":" + quoted(e.type) + ",\"memo\":" + quoted(e.memo) + ",\"kind\":" + quoted(e.kind) +
         ",\"area\":" + std::to_string(e.area) + ",\"zone\":" + std::to_string(e.zone) +
         ",\"time_ms\":" + std::to_string(e.atMs) + "}";
}

// Key of machines_ and of changed_, also shown as "machine" in recentEventsJson. Row keys hold ip
// and port as separate items instead.
std::string machineKey(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

// Kinds are "m" for status and last event, "n" for id and name, "a" for an area, "z" for a zone
// and "o" for an open alarm. load finds the parts by position, so a zone needs its area before it:
// area 1, zone 5, code 130 gives ["o",ip,port,1,5,"130"].
std::string rowKey(const char* kind, const MachineState& m, int area = -1, int zone = -1,
                   const std::string& code = std::string()) {
  std::string k = "[" + quoted(kind) + "," + quoted(m.ip) + "," + std::to_string(m.port);
  if (area >= 0) k += "," + std::to_string(area);
  if (zone >= 0) k += "," + std::to_string(zone);
  if (!code.empty()) k += "," + quoted(code);
  return k + "]";
}

std::string machineLevels(const MachineState& m) {
  return topicLevel(m.ip) + "/" + topicLevel(std::to_string(m.port));
}

// Codes whose open/close reports say an area's arming state, and the state
// a closing gives it.
struct ArmingCode {
  // Both ends belong to the range. They are written in hex because armingOf reads the code's three
  // characters as hex digits, so the text "401" is 0x401.
  int from, to;
  Arming closed;
};
const ArmingCode kArmingCodes[] = {
    {0x400, 0x409, Arming::Armed},      // open/close by user, automatic, remote, ...
    {0x441, 0x442, Arming::ArmedStay},  // armed stay, keyswitch armed stay
    {0x456, 0x456, Arming::Unknown},    // partial arm: its flags cannot tell opened from closed
};

// Length of the event list kept in memory. It has no rows of its own: a new SiteState starts it
// with the alarms that load replays from the journal.
constexpr size_t kRecentEvents = 50;
constexpr size_t kAreaOpenAlarms = 32;

}  // namespace

// The exceptions are tested before the trigger. With flag 1, "401" and trigger 0 is a closing,
// while "456" is OpenOrClose for either trigger; with flag 0, "130" is an event on trigger 1 and a
// restore on 0. A code shorter than two characters matches no exception.
EntryKind entryKind(int eventflag, int eventtriger, const std::string& cidcode) {
  // eventflag 1 marks the open/close kinds; eventtriger then tells an
  // opening (1) from a closing (0), except where the library gives both
  // the same flags: a code ending in 56 (both 0), 64 or 65 (both 1).
  const std::string low = cidcode.size() >= 2 ? cidcode.substr(cidcode.size() - 2) : "";
  if (eventflag == 1) {
    if (low == "56" || low == "64" || low == "65") return EntryKind::OpenOrClose;
    return eventtriger == 1 ? EntryKind::Opening : EntryKind::Closing;
  }
  return eventtriger == 1 ? EntryKind::Event : EntryKind::Restore;
}

const char* entryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::Event:
      return "event";
    case EntryKind::Restore:
      return "restore";
    case EntryKind::Opening:
      return "opening";
    case EntryKind::Closing:
      return "closing";
    case EntryKind::OpenOrClose:
      return "open_or_close";
  }
  return "event";
}

// These names are also stored in the area rows and compared in load; a renamed one would make
// existing rows load as unknown.
const char* armingName(Arming arming) {
  switch (arming) {
    case Arming::Disarmed:
      return "disarmed";
    case Arming::Armed:
      return "armed";
    case Arming::ArmedStay:
      return "armed_stay";
    case Arming::Unknown:
      break;
  }
  return "unknown";
}

// True means that the code is about arming, even when the state comes out as Unknown; applyLocked
// then takes the zone number as a user. With flag 1 and trigger 0, "401" gives Armed and "441"
// gives ArmedStay; "130" returns false and leaves out untouched.
bool armingOf(const std::string& cidcode, int eventflag, int eventtriger, Arming* out) {
  if (cidcode.size() != 3) return false;
  char* end = nullptr;
  long code = std::strtol(cidcode.c_str(), &end, 16);
  // Parsing must reach the end of the text: "4G1" stops at the G and is refused, not read as 4.
  if (*end != '\0') return false;
  for (const ArmingCode& c : kArmingCodes) {
    if (code < c.from || code > c.to) continue;
    switch (entryKind(eventflag, eventtriger, cidcode)) {
      case EntryKind::Opening:
        *out = Arming::Disarmed;
        break;
      case EntryKind::Closing:
        *out = c.closed;
        break;
      default:
        // An arming code that is not an open/close report, or one whose
        // flags cannot tell: the messages do not say.
        *out = Arming::Unknown;
        break;
    }
    return true;
  }
  return false;
}

// Decides which codes can open an alarm in a zone: "130" does, "401" does not.
bool isAlarmCode(const std::string& cidcode) { return cidcode.size() == 3 && cidcode[0] == '1'; }

// Orders by machine, then area, then zone. An area or zone of -1 means that the key is for the
// level above, and it sorts before 0, so takeChanged hands out a machine before its areas and an
// area before its zones.
bool SiteState::Key::operator<(const Key& o) const {
  if (machine != o.machine) return machine < o.machine;
  if (area != o.area) return area < o.area;
  return zone < o.zone;
}

// A platform's tables are named after it (a name of letters, digits, '.',
// '-', '_' and ':', quoted); the one platform of a bridge without names
// keeps the tables it always had.
SiteState::SiteState(const std::string& platformName)
    : entityTable_(platformName.empty() ? "site_entity" : "\"site_entity/" + platformName + "\""),
      journalTable_(platformName.empty() ? "site_journal" : "\"site_journal/" + platformName + "\"") {}

// close uses the runner, so whatever the runner refers to must still exist here unless close was
// called earlier.
SiteState::~SiteState() { close(); }

// openLocked has released mutex_ when compact starts; compact locks it again itself, and the mutex
// is not recursive.
bool SiteState::open(DbRunner run, std::string* error) {
  if (!openLocked(std::move(run), error)) return false;
  compact();  // what the journal held from before goes into the rows
  return true;
}

bool SiteState::openLocked(DbRunner run, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading starts from empty maps, so rows of an earlier open do not mix with those of this one.
  machines_.clear();
  changed_.clear();
  pending_.clear();
  bool ok = run([&](sqlite3* db) {
    char* message = nullptr;
    if (sqlite3_exec(db, schema(entityTable_, journalTable_).c_str(), nullptr, nullptr, &message) !=
        SQLITE_OK) {
      *error = std::string("cannot make the site state's table: ") + (message ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      return false;
    }
    return load(db, error);
  });
  ok = ok && run([&](sqlite3* db) {
         if (sqlite3_prepare_v2(db,
                                ("INSERT INTO " + entityTable_ +
                                 "(key, doc) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET doc = excluded.doc")
                                    .c_str(),
                                -1, &upsert_, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, ("DELETE FROM " + entityTable_ + " WHERE key = ?").c_str(), -1, &delete_,
                                nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, ("INSERT INTO " + journalTable_ + "(doc) VALUES(?)").c_str(), -1,
                                &journal_, nullptr) == SQLITE_OK)
           return true;
         *error = std::string("cannot use the site state's table: ") + sqlite3_errmsg(db);
         return false;
       });
  if (ok) {
    // The runner is kept only after full success. An empty run_ is how store, compact and close
    // know that there is no database.
    run_ = std::move(run);
  } else {
    // Finalizing a null statement does nothing, so this also serves when just some of the three
    // were prepared.
    sqlite3_finalize(upsert_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(journal_);
    upsert_ = delete_ = journal_ = nullptr;
  }
  return ok;
}

// compact comes before the lock because it takes mutex_ itself. A second call finds run_ empty and
// does nothing, so the destructor may follow an explicit close.
void SiteState::close() {
  compact();  // a stopped bridge leaves no journal behind
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  // The statements belong to the caller's connection: finalized before it closes.
  run_([this](sqlite3*) {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(journal_);
    return true;
  });
  upsert_ = delete_ = journal_ = nullptr;
  run_ = nullptr;
}

// Runs with mutex_ held by openLocked, hence the Locked helpers. A row that cannot be read is
// counted and skipped, while an SQLite error fails the whole open.
bool SiteState::load(sqlite3* db, std::string* error) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, ("SELECT key, doc FROM " + entityTable_ + " ORDER BY key").c_str(), -1, &q,
                         nullptr) != SQLITE_OK) {
    *error = std::string("cannot read the site state: ") + sqlite3_errmsg(db);
    return false;
  }
  int rc;
  int64_t unreadable = 0;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    tools::JsonValue key, doc;
    std::string why;
    const char* k = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    const char* d = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
    if (!k || !d || !tools::parseJson(k, &key, &why) || !tools::parseJson(d, &doc, &why) ||
        key.type != tools::JsonValue::Type::Array || key.items.size() < 3 ||
        key.items[0].type != tools::JsonValue::Type::String) {
      ++unreadable;
      continue;
    }
    const std::string kind = key.items[0].text;
    int port = 0, area = -1, zone = -1;
    tools::jsonInt32(key.items[2], &port);
    // Area and zone stay -1 when the key has no such item; the range checks below then count an
    // area, zone or alarm row without them as unreadable.
    if (key.items.size() > 3) tools::jsonInt32(key.items[3], &area);
    if (key.items.size() > 4) tools::jsonInt32(key.items[4], &zone);
    // Any row may be the first of its machine: by key, the "a" rows sort before the "m" row. So
    // each one makes the entry if needed and sets ip and port from its key.
    MachineState& m = machines_[machineKey(key.items[1].text, port)];
    m.ip = key.items[1].text;
    m.port = port;
    const tools::JsonValue* last = doc.find("last");
    bool hasLast = last && last->type == tools::JsonValue::Type::Object;
    if (kind == "n") {
      m.id = intOf(doc, "id", -1);
      m.name = textOf(doc, "name");
    } else if (kind == "m") {
      m.status = intOf(doc, "status", -1);
      m.statusSinceMs = int64Of(doc, "status_since_ms");
      m.lastHeardMs = int64Of(doc, "last_heard_ms");
      m.hasEvent = hasLast;
      if (hasLast) m.last = eventFrom(*last);
    } else if (kind == "a" && area >= 0) {
      AreaState& a = m.areas[area];
      std::string arming = textOf(doc, "arming");
      a.arming = arming == "armed"        ? Arming::Armed
                 : arming == "armed_stay" ? Arming::ArmedStay
                 : arming == "disarmed"   ? Arming::Disarmed
                                          : Arming::Unknown;
      a.armingSinceMs = int64Of(doc, "since_ms");
      a.armingUser = intOf(doc, "user", -1);
      a.armingCode = textOf(doc, "code");
      a.hasEvent = hasLast;
      if (hasLast) a.last = eventFrom(*last);
    } else if (kind == "z" && area >= 0 && zone >= 0) {
      ZoneState& z = m.areas[area].zones[zone];
      z.hasEvent = hasLast;
      if (hasLast) z.last = eventFrom(*last);
    } else if (kind == "o" && area >= 0 && zone >= 0) {
      // An open alarm's doc is the event itself, not wrapped in "last". The code that files it
      // comes from the doc, not from the key.
      SiteEvent e = eventFrom(doc);
      m.areas[area].zones[zone].open[e.cidcode] = e;
    } else {
      ++unreadable;
    }
  }
  sqlite3_finalize(q);
  // The loop ends on an error as well as at the end of the rows; without this check a half-read
  // state would pass as complete.
  if (rc != SQLITE_DONE) {
    *error = std::string("cannot read the site state: ") + sqlite3_errmsg(db);
    return false;
  }
  // Then the messages since the rows were last written, in their order.
  if (sqlite3_prepare_v2(db, ("SELECT doc FROM " + journalTable_ + " ORDER BY seq").c_str(), -1, &q,
                         nullptr) != SQLITE_OK) {
    *error = std::string("cannot read the site state's journal: ") + sqlite3_errmsg(db);
    return false;
  }
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    const char* d = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
    tools::JsonValue doc;
    std::string why;
    if (!d || !tools::parseJson(d, &doc, &why) || doc.type != tools::JsonValue::Type::Object) {
      ++unreadable;
      continue;
    }
    // The letters are those written by change ("a" alarm, "m" machine, "l" machine list) and by
    // forget ("f").
    const std::string k = textOf(doc, "k");
    RowChange rows;
    if (k == "f") {
      forgetLocked(machineKey(textOf(doc, "ip"), intOf(doc, "port", 0)), &rows);
    } else {
      LibraryMessage m;
      m.kind = k == "a" ? MessageKind::Alarm : k == "m" ? MessageKind::Machine : MessageKind::Answer;
      if (k == "l") m.answerName = "machinelist";
      if (const tools::JsonValue* f = doc.find("f")) m.fields = *f;
      // The time is the one journaled on arrival, not the present one, so the replay gives the
      // same since and last-heard times as the first run.
      applyLocked(m, int64Of(doc, "ms"), &rows);
    }
    // The replayed changes are not in the entity rows yet; filing them here lets the compact at
    // the end of open write them before it deletes the journal.
    keepPending(std::move(rows));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    *error = std::string("cannot read the site state's journal: ") + sqlite3_errmsg(db);
    return false;
  }
  if (unreadable > 0)
    logWarn("site state: " + std::to_string(unreadable) + " rows could not be read: left out");
  // Everything loaded counts as changed, so the first takeChanged after an open publishes the
  // whole state again.
  markAllLocked();
  return true;
}

// Opens no transaction of its own, so it can run inside one that the caller has begun. It does not
// lock mutex_. Having nothing to store, or being closed, counts as success.
bool SiteState::storeIn(sqlite3* db, const StateChange& c) {
  if (!journal_ || c.empty()) return true;
  sqlite3_reset(journal_);
  // SQLITE_STATIC makes SQLite use the text in place, without a copy; c must stay unchanged until
  // the step below is done.
  sqlite3_bind_text(journal_, 1, c.journal.data(), static_cast<int>(c.journal.size()), SQLITE_STATIC);
  const bool good = sqlite3_step(journal_) == SQLITE_DONE;
  sqlite3_reset(journal_);
  if (!good) logError(std::string("site state: cannot store a change: ") + sqlite3_errmsg(db));
  return good;
}

void SiteState::store(const StateChange& c) {
  DbRunner run;
  {
    // The runner is copied and the lock released before it is called, so that waiting for the
    // database does not hold up other users of the state.
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run || c.empty()) return;
  // A failed write costs the journal line only: change has already filed the rows in pending_, and
  // a later compact can still write them.
  if (!run([&](sqlite3* db) { return storeIn(db, c); }))
    logError("site state: a change was not stored (it is published all the same)");
}

// Called with mutex_ held. One text is kept per row key, so ten alarms of one zone between two
// folds cost one zone row. An empty text marks a row to delete; this works because every stored
// doc is at least a JSON object.
void SiteState::keepPending(RowChange&& rows) {
  for (auto& u : rows.upserts) pending_[u.first] = std::move(u.second);
  for (auto& d : rows.deletes) pending_[d].clear();
}

void SiteState::compact() {
  DbRunner run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = run_;
  }
  if (!run) return;
  // The journal's last row first, then the rows to write: every message
  // journaled up to there has changed the state in memory already.
  int64_t upto = 0;
  // If the query fails, upto stays 0 and the delete below matches nothing, as the numbers start at
  // 1. The journal is then simply kept for another run.
  run([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, ("SELECT coalesce(max(seq), 0) FROM " + journalTable_).c_str(), -1, &q,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      upto = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    return true;
  });
  std::map<std::string, std::string> rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rows.swap(pending_);
  }
  if (rows.empty() && upto == 0) return;
  auto at = rows.begin();
  bool ok = true;
  // The body runs at least once, because the journal may need emptying when no rows are pending.
  do {
    ok = run([&](sqlite3* db) {
      // Takes the write lock at once, so that a busy database shows here and not in the middle of
      // the batch.
      if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
      bool good = true;
      for (size_t n = 0; good && at != rows.end() && n < kCompactRows; ++n, ++at) {
        // An empty text selects the delete, which has the key as its one parameter; the upsert
        // takes the doc as the second.
        sqlite3_stmt* s = at->second.empty() ? delete_ : upsert_;
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, at->first.data(), static_cast<int>(at->first.size()), SQLITE_STATIC);
        if (!at->second.empty())
          sqlite3_bind_text(s, 2, at->second.data(), static_cast<int>(at->second.size()), SQLITE_STATIC);
        good = sqlite3_step(s) == SQLITE_DONE;
        sqlite3_reset(s);
      }
      // The journal goes in the same transaction as the last batch. 450 rows make batches of 200,
      // 200 and 50, and the third deletes the lines; if the process dies before that, they are
      // still there to be replayed over the rows already written.
      if (good && at == rows.end()) {
        const std::string sql = "DELETE FROM " + journalTable_ + " WHERE seq <= " + std::to_string(upto);
        good = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      if (!good) logError(std::string("site state: cannot write its rows: ") + sqlite3_errmsg(db));
      if (!good || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
      return true;
    });
  } while (ok && at != rows.end());
  if (!ok) {
    // Kept for the next time; the journal still holds their messages.
    std::lock_guard<std::mutex> lock(mutex_);
    // emplace leaves a key alone that a newer message has filed since the swap, so the newer text
    // wins. Rows of batches already committed come back too; writing them again has the same
    // result.
    for (auto& r : rows) pending_.emplace(r.first, std::move(r.second));
  }
}

// The list names each machine with the platform's number for it, which
// the commands take; a machine listed but never heard of is not added.
void SiteState::applyMachineList(const tools::JsonValue& answer, RowChange* change) {
  const tools::JsonValue* list = answer.find("machines");
  if (!list || list->type != tools::JsonValue::Type::Array) return;
  std::vector<std::pair<std::string, std::string>>& upserts = change->upserts;
  for (const tools::JsonValue& item : list->items) {
    if (item.type != tools::JsonValue::Type::Object) continue;
    // Looks the machine up with find, not with the index operator, which would add it.
    auto it = machines_.find(machineKey(textOf(item, "ip"), intOf(item, "port", -1)));
    if (it == machines_.end()) continue;
    MachineState& m = it->second;
    const int id = intOf(item, "id", -1);
    const std::string name = textOf(item, "name");
    // An unchanged entry marks nothing and writes nothing, so asking for the list again does not
    // republish every machine.
    if (id == m.id && name == m.name) continue;
    m.id = id;
    m.name = name;
    changed_.insert({it->first, -1, -1});
    upserts.emplace_back(rowKey("n", m), "{\"id\":" + std::to_string(id) + ",\"name\":" + quoted(name) + "}");
  }
}

// Writes the journal line by a run of its own. A caller that wants it in the same transaction as
// an outbox entry uses change and storeIn instead.
void SiteState::apply(const LibraryMessage& m, int64_t receivedMs) { store(change(m, receivedMs)); }

// The state in memory has changed by the time the journal line is returned. compact depends on
// that order: it deletes lines up to a number on the grounds that their effects are already in
// pending_. Other kinds of message give an empty change, which the store functions skip.
StateChange SiteState::change(const LibraryMessage& m, int64_t receivedMs) {
  StateChange change;
  const bool list = m.kind == MessageKind::Answer && m.answerName == "machinelist";
  if (!list && m.kind != MessageKind::Alarm && m.kind != MessageKind::Machine) return change;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    RowChange rows;
    applyLocked(m, receivedMs, &rows);
    keepPending(std::move(rows));
  }
  change.journal = std::string("{\"k\":") +
                   (list                           ? "\"l\""
                    : m.kind == MessageKind::Alarm ? "\"a\""
                                                   : "\"m\"") +
                   ",\"ms\":" + std::to_string(receivedMs) + ",\"f\":" + tools::writeJson(m.fields) + "}";
  return change;
}

// Serves both live messages and the replay in load, so it has to work from the message, receivedMs
// and the present state alone; reading the clock here would make a replay differ. The caller holds
// mutex_.
void SiteState::applyLocked(const LibraryMessage& m, int64_t receivedMs, RowChange* rows) {
  if (m.kind == MessageKind::Answer) {
    applyMachineList(m.fields, rows);
    return;
  }
  if (m.kind != MessageKind::Alarm && m.kind != MessageKind::Machine) return;
  const tools::JsonValue& f = m.fields;
  const std::string ip = textOf(f, "ip");
  const int port = intOf(f, "port", 0);
  const std::string mk = machineKey(ip, port);
  MachineState& machine = machines_[mk];
  machine.ip = ip;
  machine.port = port;
  machine.lastHeardMs = receivedMs;
  std::vector<std::pair<std::string, std::string>>& upserts = rows->upserts;
  std::vector<std::string>& deletes = rows->deletes;
  changed_.insert({mk, -1, -1});

  if (m.kind == MessageKind::Machine) {
    int status = intOf(f, "status", -1);
    // A repeat of the same status moves the last-heard time but not the time since when it holds.
    if (status != machine.status) machine.statusSinceMs = receivedMs;
    machine.status = status;
  } else {
    SiteEvent e;
    e.cidcode = textOf(f, "cidcode");
    e.level = intOf(f, "cidlevel", 0);
    e.type = textOf(f, "cidtype");
    e.memo = textOf(f, "cidmemo");
    const int flag = intOf(f, "eventflag", 0), trig = intOf(f, "eventtriger", 0);
    const EntryKind kind = entryKind(flag, trig, e.cidcode);
    e.kind = entryKindName(kind);
    e.area = intOf(f, "partcode", 0);
    e.zone = intOf(f, "guardcode", 0);
    e.atMs = receivedMs;
    // Made after the other fields, the time included, since the text is a copy of them.
    e.json = makeEventDoc(e);
    const std::string stored = storedEvent(e);
    machine.hasEvent = true;
    machine.last = e;
    recent_.emplace_back(mk, e);
    if (recent_.size() > kRecentEvents) recent_.pop_front();
    AreaState& area = machine.areas[e.area];
    area.hasEvent = true;
    area.last = e;
    changed_.insert({mk, e.area, -1});
    Arming arming;
    // armingSinceMs moves when the state or the code changes: a repeated 401 closing keeps it,
    // while a 403 closing after it moves it although the area stays armed.
    if (armingOf(e.cidcode, flag, trig, &arming)) {
      // The zone of an open/close report is its user, not a zone.
      if (arming != area.arming || e.cidcode != area.armingCode) area.armingSinceMs = receivedMs;
      area.arming = arming;
      area.armingUser = e.zone;
      area.armingCode = e.cidcode;
      // Disarming ends the area's open alarms in every zone, without waiting for their restores. A
      // closing or an Unknown result leaves them open.
      if (arming == Arming::Disarmed) {
        for (auto& zone : area.zones) {
          // Zones without open alarms are not marked, so a disarming republishes just the zones
          // whose alarm state it changed.
          if (zone.second.open.empty()) continue;
          for (const auto& open : zone.second.open)
            deletes.push_back(rowKey("o", machine, e.area, zone.first, open.first));
          zone.second.open.clear();
          changed_.insert({mk, e.area, zone.first});
        }
      }
    } else {
      ZoneState& zone = area.zones[e.zone];
      zone.hasEvent = true;
      zone.last = e;
      changed_.insert({mk, e.area, e.zone});
      // Open alarms are filed by code, so a repeated 130 replaces the earlier one, and a restore
      // of 130 leaves an open 131 of the same zone in place. A restore with nothing open writes no
      // delete.
      if (isAlarmCode(e.cidcode) && kind == EntryKind::Event) {
        zone.open[e.cidcode] = e;
        upserts.emplace_back(rowKey("o", machine, e.area, e.zone, e.cidcode), stored);
      } else if (isAlarmCode(e.cidcode) && kind == EntryKind::Restore && zone.open.erase(e.cidcode) > 0) {
        deletes.push_back(rowKey("o", machine, e.area, e.zone, e.cidcode));
      }
      upserts.emplace_back(rowKey("z", machine, e.area, e.zone), "{\"last\":" + stored + "}");
    }
    upserts.emplace_back(rowKey("a", machine, e.area),
                         "{\"arming\":" + quoted(armingName(area.arming)) +
                             ",\"since_ms\":" + std::to_string(area.armingSinceMs) +
                             ",\"user\":" + std::to_string(area.armingUser) +
                             ",\"code\":" + quoted(area.armingCode) + ",\"last\":" + stored + "}");
  }
  // Written for status messages and alarms alike, as both move the last-heard time.
  upserts.emplace_back(rowKey("m", machine),
                       "{\"status\":" + std::to_string(machine.status) +
                           ",\"status_since_ms\":" + std::to_string(machine.statusSinceMs) +
                           ",\"last_heard_ms\":" + std::to_string(machine.lastHeardMs) +
                           ",\"last\":" + (machine.hasEvent ? storedEvent(machine.last) : "null") + "}");
}

std::string SiteState::machineDoc(const MachineState& m) {
  // A status other than 0 or 1 reads as "unknown", but status_code still gives the number: 3 is
  // published as "unknown" with 3, and just -1 becomes null.
  const char* status = m.status == 1 ? "online" : m.status == 0 ? "offline" : "unknown";
  return "\"ip\":" + quoted(m.ip) + ",\"port\":" + std::to_string(m.port) +
         ",\"id\":" + (m.id < 0 ? std::string("null") : std::to_string(m.id)) +
         ",\"name\":" + (m.name.empty() ? std::string("null") : quoted(m.name)) +
         ",\"status\":" + quoted(status) +
         ",\"status_code\":" + (m.status == -1 ? std::string("null") : std::to_string(m.status)) + "," +
         timeMembers("status_since", m.statusSinceMs) + "," + timeMembers("last_heard", m.lastHeardMs) +
         ",\"last_event\":" + lastEvent(m.hasEvent, m.last);
}

std::string SiteState::areaDoc(const MachineState& m, int area, const AreaState& a) {
  // The newest open alarms, so that an area with very many stays a
  // payload of a few kilobytes; the zones' own topics have every one.
  std::vector<const SiteEvent*> all;
  for (const auto& zone : a.zones)
    for (const auto& alarm : zone.second.open) all.push_back(&alarm.second);
  // Newest first, so that the cap below cuts off the oldest. The pointers lead into the area's own
  // maps, which the callers' lock keeps unchanged meanwhile.
  std::sort(all.begin(), all.end(), [](const SiteEvent* x, const SiteEvent* y) { return x->atMs > y->atMs; });
  std::string open = "[";
  for (size_t i = 0; i < all.size() && i < kAreaOpenAlarms; ++i) {
    if (i) open += ",";
    open += eventDoc(*all[i]);
  }
  // The count covers the ones left out as well: 40 open alarms give 32 in the list and a count of
  // 40.
  open += "],\"open_alarm_count\":" + std::to_string(all.size());
  return "\"ip\":" + quoted(m.ip) + ",\"port\":" + std::to_string(m.port) +
         ",\"area\":" + std::to_string(area) + ",\"arming\":" + quoted(armingName(a.arming)) + "," +
         timeMembers("arming_since", a.armingSinceMs) +
         ",\"arming_user\":" + (a.armingUser < 0 ? std::string("null") : std::to_string(a.armingUser)) +
         ",\"arming_code\":" + (a.armingCode.empty() ? std::string("null") : quoted(a.armingCode)) +
         ",\"last_event\":" + lastEvent(a.hasEvent, a.last) + ",\"open_alarms\":" + open;
}

std::string SiteState::zoneDoc(const MachineState& m, int area, int zone, const ZoneState& z) {
  std::string open = "[";
  for (const auto& alarm : z.open) open += (open.size() > 1 ? "," : "") + eventDoc(alarm.second);
  open += "]";
  return "\"ip\":" + quoted(m.ip) + ",\"port\":" + std::to_string(m.port) +
         ",\"area\":" + std::to_string(area) + ",\"zone\":" + std::to_string(zone) +
         ",\"alarm\":" + (z.open.empty() ? "false" : "true") +
         ",\"last_event\":" + lastEvent(z.hasEvent, z.last) + ",\"open_alarms\":" + open;
}

// Several changes of one zone between two calls make one publication, with the state as it is now.
// The marks are cleared on return, so the caller has to publish or keep what it receives: the same
// change is not handed out again.
std::vector<Publication> SiteState::takeChanged(const std::string& prefix) {
  std::vector<Publication> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Key& k : changed_) {
    auto mi = machines_.find(k.machine);
    if (mi == machines_.end()) continue;
    const MachineState& m = mi->second;
    Publication p;
    p.retain = true;
    if (k.area < 0) {
      p.topic = prefix + "/state/machine/" + machineLevels(m);
      p.members = machineDoc(m);
    } else {
      auto ai = m.areas.find(k.area);
      if (ai == m.areas.end()) continue;
      if (k.zone < 0) {
        p.topic = prefix + "/state/area/" + machineLevels(m) + "/" + std::to_string(k.area);
        p.members = areaDoc(m, k.area, ai->second);
      } else {
        auto zi = ai->second.zones.find(k.zone);
        if (zi == ai->second.zones.end()) continue;
        p.topic = prefix + "/state/zone/" + machineLevels(m) + "/" + std::to_string(k.area) + "/" +
                  std::to_string(k.zone);
        p.members = zoneDoc(m, k.area, k.zone, zi->second);
      }
    }
    out.push_back(std::move(p));
  }
  changed_.clear();
  return out;
}

void SiteState::markAllChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  markAllLocked();
}

void SiteState::markAllLocked() {
  for (const auto& entry : machines_) {
    changed_.insert({entry.first, -1, -1});
    for (const auto& area : entry.second.areas) {
      changed_.insert({entry.first, area.first, -1});
      for (const auto& zone : area.second.zones) changed_.insert({entry.first, area.first, zone.first});
    }
  }
}

// Hands out a copy, which the caller may read after the lock is released.
bool SiteState::machine(const std::string& ip, int port, MachineState* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = machines_.find(machineKey(ip, port));
  if (it == machines_.end()) return false;
  *out = it->second;
  return true;
}

// For an unknown machine this returns false, leaves cleared as it was and journals nothing.
// Otherwise cleared gains one retained publication without members per topic; the topics must
// match those of takeChanged, so a new kind of topic there needs its line here too.
bool SiteState::forget(const std::string& prefix, const std::string& ip, int port,
                       std::vector<Publication>* cleared) {
  const std::string mk = machineKey(ip, port);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = machines_.find(mk);
    if (it == machines_.end()) return false;
    const MachineState& m = it->second;
    auto clear = [&](const std::string& topic) {
      Publication p;
      p.topic = topic;
      p.retain = true;
      cleared->push_back(p);
    };
    // The topics are built before forgetLocked erases the entry that m refers to.
    clear(prefix + "/state/machine/" + machineLevels(m));
    for (const auto& a : m.areas) {
      clear(prefix + "/state/area/" + machineLevels(m) + "/" + std::to_string(a.first));
      for (const auto& z : a.second.zones)
        clear(prefix + "/state/zone/" + machineLevels(m) + "/" + std::to_string(a.first) + "/" +
              std::to_string(z.first));
    }
    RowChange rows;
    forgetLocked(mk, &rows);
    keepPending(std::move(rows));
  }
  StateChange gone;
  // Journaled among the messages, so that a replay forgets the machine at the same point: earlier
  // alarms do not bring it back, and later ones make it anew.
  gone.journal = "{\"k\":\"f\",\"ip\":" + quoted(ip) + ",\"port\":" + std::to_string(port) + "}";
  store(gone);
  return true;
}

// Lists the machine's rows for deletion; deleting a row that was not stored does no harm. Its
// events stay in recent_, so recentEventsJson can still show them.
void SiteState::forgetLocked(const std::string& mk, RowChange* rows) {
  auto it = machines_.find(mk);
  if (it == machines_.end()) return;
  const MachineState& m = it->second;
  rows->deletes.push_back(rowKey("m", m));
  rows->deletes.push_back(rowKey("n", m));
  for (const auto& a : m.areas) {
    rows->deletes.push_back(rowKey("a", m, a.first));
    for (const auto& z : a.second.zones) {
      rows->deletes.push_back(rowKey("z", m, a.first, z.first));
      for (const auto& o : z.second.open) rows->deletes.push_back(rowKey("o", m, a.first, z.first, o.first));
    }
  }
  // Pending marks go as well, so that takeChanged has no leftover keys of this machine to look up.
  for (auto c = changed_.begin(); c != changed_.end();)
    c = c->machine == mk ? changed_.erase(c) : std::next(c);
  machines_.erase(it);
}

// visit runs with mutex_ held: it must not call a method that locks it, or it waits for itself,
// and its reference holds only during the call.
void SiteState::forEach(const std::function<void(const MachineState&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : machines_) visit(entry.second);
}

int64_t SiteState::openAlarms() {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t n = 0;
  for (const auto& m : machines_)
    for (const auto& a : m.second.areas)
      for (const auto& z : a.second.zones) n += static_cast<int64_t>(z.second.open.size());
  return n;
}

std::string SiteState::recentEventsJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "[";
  for (const auto& r : recent_) {
    if (out.size() > 1) out += ",";
    // Drops the event's opening brace so that the machine can stand in front:
    // {"machine":"...","cidcode":... and so on. The list runs from the oldest to the newest.
    out += "{\"machine\":" + quoted(r.first) + "," + eventDoc(r.second).substr(1);
  }
  return out + "]";
}

// Built under one lock, so all machines show the same moment. Zones have no documents of their own
// here; their open alarms appear in their area's list, up to its cap.
std::string SiteState::snapshotJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out = "[";
  for (const auto& entry : machines_) {
    const MachineState& m = entry.second;
    if (out.size() > 1) out += ",";
    out += "{" + machineDoc(m) + ",\"areas\":[";
    bool first = true;
    for (const auto& a : m.areas) {
      out += (first ? "" : ",") + std::string("{") + areaDoc(m, a.first, a.second) + "}";
      first = false;
    }
    out += "]}";
  }
  return out + "]";
}

}  // namespace bridge

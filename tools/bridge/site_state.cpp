#include "site_state.h"

#include <sqlite3.h>

#include <cstdlib>
#include <iterator>

#include "bridge_log.h"
#include "json.h"

namespace bridge {

namespace {

// One row per machine, area, zone and open alarm; the key is a JSON list
// (["a", ip, port, area]) so that no text of the platform can make two
// keys alike.
const char kSchema[] = "CREATE TABLE IF NOT EXISTS site_entity(key TEXT PRIMARY KEY, doc TEXT NOT NULL);";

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

int64_t int64Of(const tools::JsonValue& object, const char* key) {
  const tools::JsonValue* v = object.find(key);
  return v && v->type == tools::JsonValue::Type::Number ? std::strtoll(v->text.c_str(), nullptr, 10) : 0;
}

std::string textOf(const tools::JsonValue& object, const char* key) {
  const tools::JsonValue* v = object.find(key);
  return v && v->type == tools::JsonValue::Type::String ? v->text : "";
}

std::string timeMembers(const char* name, int64_t ms) {
  if (ms == 0) return "\"" + std::string(name) + "\":null,\"" + name + "_ms\":null";
  return "\"" + std::string(name) + "\":" + quoted(isoTime(ms)) + ",\"" + name +
         "_ms\":" + std::to_string(ms);
}

std::string eventDoc(const SiteEvent& e) {
  return "{\"cidcode\":" + quoted(e.cidcode) + ",\"level\":" + std::to_string(e.level) +
         ",\"type\":" + quoted(e.type) + ",\"memo\":" + quoted(e.memo) + ",\"kind\":" + quoted(e.kind) +
         ",\"area\":" + std::to_string(e.area) + ",\"zone\":" + std::to_string(e.zone) + "," +
         timeMembers("time", e.atMs) + "}";
}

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
  return e;
}

std::string lastEvent(bool has, const SiteEvent& e) { return has ? eventDoc(e) : "null"; }

std::string machineKey(const std::string& ip, int port) { return ip + ":" + std::to_string(port); }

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
  int from, to;
  Arming closed;
};
const ArmingCode kArmingCodes[] = {
    {0x400, 0x409, Arming::Armed},      // open/close by user, automatic, remote, ...
    {0x441, 0x442, Arming::ArmedStay},  // armed stay, keyswitch armed stay
    {0x456, 0x456, Arming::Unknown},    // partial arm: its flags cannot tell opened from closed
};

constexpr size_t kRecentEvents = 50;

}  // namespace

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

bool armingOf(const std::string& cidcode, int eventflag, int eventtriger, Arming* out) {
  if (cidcode.size() != 3) return false;
  char* end = nullptr;
  long code = std::strtol(cidcode.c_str(), &end, 16);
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

bool isAlarmCode(const std::string& cidcode) { return cidcode.size() == 3 && cidcode[0] == '1'; }

bool SiteState::Key::operator<(const Key& o) const {
  if (machine != o.machine) return machine < o.machine;
  if (area != o.area) return area < o.area;
  return zone < o.zone;
}

SiteState::~SiteState() { close(); }

bool SiteState::open(DbRunner run, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  machines_.clear();
  changed_.clear();
  bool ok = run([&](sqlite3* db) {
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
      *error = std::string("cannot make the site state's table: ") + (message ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      return false;
    }
    return load(db, error);
  });
  ok = ok && run([&](sqlite3* db) {
         if (sqlite3_prepare_v2(db,
                                "INSERT INTO site_entity(key, doc) VALUES(?,?) "
                                "ON CONFLICT(key) DO UPDATE SET doc = excluded.doc",
                                -1, &upsert_, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, "DELETE FROM site_entity WHERE key = ?", -1, &delete_, nullptr) ==
                 SQLITE_OK)
           return true;
         *error = std::string("cannot use the site state's table: ") + sqlite3_errmsg(db);
         return false;
       });
  if (ok) {
    run_ = std::move(run);
  } else {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(delete_);
    upsert_ = delete_ = nullptr;
  }
  return ok;
}

void SiteState::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  // The statements belong to the caller's connection: finalized before it closes.
  run_([this](sqlite3*) {
    sqlite3_finalize(upsert_);
    sqlite3_finalize(delete_);
    return true;
  });
  upsert_ = delete_ = nullptr;
  run_ = nullptr;
}

bool SiteState::load(sqlite3* db, std::string* error) {
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT key, doc FROM site_entity ORDER BY key", -1, &q, nullptr) != SQLITE_OK) {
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
    if (key.items.size() > 3) tools::jsonInt32(key.items[3], &area);
    if (key.items.size() > 4) tools::jsonInt32(key.items[4], &zone);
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
      SiteEvent e = eventFrom(doc);
      m.areas[area].zones[zone].open[e.cidcode] = e;
    } else {
      ++unreadable;
    }
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    *error = std::string("cannot read the site state: ") + sqlite3_errmsg(db);
    return false;
  }
  if (unreadable > 0)
    logWarn("site state: " + std::to_string(unreadable) + " rows could not be read: left out");
  markAllLocked();
  return true;
}

void SiteState::store(const std::vector<std::pair<std::string, std::string>>& upserts,
                      const std::vector<std::string>& deletes) {
  if (!run_) return;
  bool ok = run_([&](sqlite3* db) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    sqlite3_stmt* up = upsert_;
    sqlite3_stmt* del = delete_;
    bool good = true;
    for (size_t i = 0; good && i < upserts.size(); ++i) {
      sqlite3_reset(up);
      sqlite3_bind_text(up, 1, upserts[i].first.data(), static_cast<int>(upserts[i].first.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(up, 2, upserts[i].second.data(), static_cast<int>(upserts[i].second.size()),
                        SQLITE_STATIC);
      good = sqlite3_step(up) == SQLITE_DONE;
    }
    for (size_t i = 0; good && i < deletes.size(); ++i) {
      sqlite3_reset(del);
      sqlite3_bind_text(del, 1, deletes[i].data(), static_cast<int>(deletes[i].size()), SQLITE_STATIC);
      good = sqlite3_step(del) == SQLITE_DONE;
    }
    sqlite3_reset(up);
    sqlite3_reset(del);
    if (!good) {
      logError(std::string("site state: cannot store a change: ") + sqlite3_errmsg(db));
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
  if (!ok) logError("site state: a change was not stored (it is published all the same)");
}

// The list names each machine with the platform's number for it, which
// the commands take; a machine listed but never heard of is not added.
void SiteState::applyMachineList(const tools::JsonValue& answer) {
  const tools::JsonValue* list = answer.find("machines");
  if (!list || list->type != tools::JsonValue::Type::Array) return;
  std::vector<std::pair<std::string, std::string>> upserts;
  for (const tools::JsonValue& item : list->items) {
    if (item.type != tools::JsonValue::Type::Object) continue;
    auto it = machines_.find(machineKey(textOf(item, "ip"), intOf(item, "port", -1)));
    if (it == machines_.end()) continue;
    MachineState& m = it->second;
    const int id = intOf(item, "id", -1);
    const std::string name = textOf(item, "name");
    if (id == m.id && name == m.name) continue;
    m.id = id;
    m.name = name;
    changed_.insert({it->first, -1, -1});
    upserts.emplace_back(rowKey("n", m), "{\"id\":" + std::to_string(id) + ",\"name\":" + quoted(name) + "}");
  }
  if (!upserts.empty()) store(upserts, {});
}

void SiteState::apply(const LibraryMessage& m, int64_t receivedMs) {
  if (m.kind == MessageKind::Answer && m.answerName == "machinelist") {
    std::lock_guard<std::mutex> lock(mutex_);
    applyMachineList(m.fields);
    return;
  }
  if (m.kind != MessageKind::Alarm && m.kind != MessageKind::Machine) return;
  const tools::JsonValue& f = m.fields;
  const std::string ip = textOf(f, "ip");
  const int port = intOf(f, "port", 0);
  const std::string mk = machineKey(ip, port);
  std::lock_guard<std::mutex> lock(mutex_);
  MachineState& machine = machines_[mk];
  machine.ip = ip;
  machine.port = port;
  machine.lastHeardMs = receivedMs;
  std::vector<std::pair<std::string, std::string>> upserts;
  std::vector<std::string> deletes;
  changed_.insert({mk, -1, -1});

  if (m.kind == MessageKind::Machine) {
    int status = intOf(f, "status", -1);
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
    machine.hasEvent = true;
    machine.last = e;
    recent_.emplace_back(mk, e);
    if (recent_.size() > kRecentEvents) recent_.pop_front();
    AreaState& area = machine.areas[e.area];
    area.hasEvent = true;
    area.last = e;
    changed_.insert({mk, e.area, -1});
    Arming arming;
    if (armingOf(e.cidcode, flag, trig, &arming)) {
      // The zone of an open/close report is its user, not a zone.
      if (arming != area.arming || e.cidcode != area.armingCode) area.armingSinceMs = receivedMs;
      area.arming = arming;
      area.armingUser = e.zone;
      area.armingCode = e.cidcode;
      if (arming == Arming::Disarmed) {
        for (auto& zone : area.zones) {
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
      if (isAlarmCode(e.cidcode) && kind == EntryKind::Event) {
        zone.open[e.cidcode] = e;
        upserts.emplace_back(rowKey("o", machine, e.area, e.zone, e.cidcode), eventDoc(e));
      } else if (isAlarmCode(e.cidcode) && kind == EntryKind::Restore && zone.open.erase(e.cidcode) > 0) {
        deletes.push_back(rowKey("o", machine, e.area, e.zone, e.cidcode));
      }
      upserts.emplace_back(rowKey("z", machine, e.area, e.zone), "{\"last\":" + eventDoc(e) + "}");
    }
    upserts.emplace_back(rowKey("a", machine, e.area),
                         "{\"arming\":" + quoted(armingName(area.arming)) +
                             ",\"since_ms\":" + std::to_string(area.armingSinceMs) +
                             ",\"user\":" + std::to_string(area.armingUser) +
                             ",\"code\":" + quoted(area.armingCode) + ",\"last\":" + eventDoc(e) + "}");
  }
  upserts.emplace_back(rowKey("m", machine),
                       "{\"status\":" + std::to_string(machine.status) +
                           ",\"status_since_ms\":" + std::to_string(machine.statusSinceMs) +
                           ",\"last_heard_ms\":" + std::to_string(machine.lastHeardMs) +
                           ",\"last\":" + lastEvent(machine.hasEvent, machine.last) + "}");
  store(upserts, deletes);
}

std::string SiteState::machineDoc(const MachineState& m) {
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
  std::string open = "[";
  for (const auto& zone : a.zones)
    for (const auto& alarm : zone.second.open) open += (open.size() > 1 ? "," : "") + eventDoc(alarm.second);
  open += "]";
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

bool SiteState::machine(const std::string& ip, int port, MachineState* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = machines_.find(machineKey(ip, port));
  if (it == machines_.end()) return false;
  *out = it->second;
  return true;
}

bool SiteState::forget(const std::string& prefix, const std::string& ip, int port,
                       std::vector<Publication>* cleared) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string mk = machineKey(ip, port);
  auto it = machines_.find(mk);
  if (it == machines_.end()) return false;
  const MachineState& m = it->second;
  std::vector<std::string> deletes;
  auto clear = [&](const std::string& topic) {
    Publication p;
    p.topic = topic;
    p.retain = true;
    cleared->push_back(p);
  };
  deletes.push_back(rowKey("m", m));
  deletes.push_back(rowKey("n", m));
  clear(prefix + "/state/machine/" + machineLevels(m));
  for (const auto& a : m.areas) {
    deletes.push_back(rowKey("a", m, a.first));
    clear(prefix + "/state/area/" + machineLevels(m) + "/" + std::to_string(a.first));
    for (const auto& z : a.second.zones) {
      deletes.push_back(rowKey("z", m, a.first, z.first));
      clear(prefix + "/state/zone/" + machineLevels(m) + "/" + std::to_string(a.first) + "/" +
            std::to_string(z.first));
      for (const auto& o : z.second.open) deletes.push_back(rowKey("o", m, a.first, z.first, o.first));
    }
  }
  store({}, deletes);
  for (auto c = changed_.begin(); c != changed_.end();)
    c = c->machine == mk ? changed_.erase(c) : std::next(c);
  machines_.erase(it);
  return true;
}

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
    std::string e = eventDoc(r.second);
    out += "{\"machine\":" + quoted(r.first) + "," + e.substr(1);
  }
  return out + "]";
}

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

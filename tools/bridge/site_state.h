// The state of the sites, kept from the messages alone: each machine
// (online or offline, when last heard from, its last event), each area
// (its arming state, its last event, its open alarms) and each zone seen
// (its last event, its open alarms). Published retained under
// PREFIX/state/..., so that a subscriber that connects late has the
// present at once, and kept in tables of its own in the outbox's file, so
// that it survives a restart.
#ifndef SDK4200_BRIDGE_SITE_STATE_H
#define SDK4200_BRIDGE_SITE_STATE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "library_message.h"
#include "payloads.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

// What an alarm entry's flags say (the one place that reads them).
enum class EntryKind {
  Event,        // a new event (eventflag 0, eventtriger 1)
  Restore,      // its restore (0, 0)
  Opening,      // an open/close report: opened, disarmed (1, 1)
  Closing,      // an open/close report: closed, armed (1, 0)
  OpenOrClose,  // an open/close report whose flags cannot tell which (codes ..56, ..64, ..65)
};
EntryKind entryKind(int eventflag, int eventtriger, const std::string& cidcode);
const char* entryKindName(EntryKind kind);

enum class Arming { Unknown, Disarmed, Armed, ArmedStay };
const char* armingName(Arming arming);

// The arming state an entry reports for its area; false when the entry is
// not about arming at all (its area keeps the state it had).
bool armingOf(const std::string& cidcode, int eventflag, int eventtriger, Arming* out);
// An alarm code (CID 1xx): its event opens an alarm, its restore closes it.
bool isAlarmCode(const std::string& cidcode);

struct SiteEvent {
  std::string cidcode, type, memo, kind;
  int level = 0, area = 0, zone = 0;
  int64_t atMs = 0;
  std::string json;  // as published, made once: an open alarm is in many documents
};

struct ZoneState {
  bool hasEvent = false;
  SiteEvent last;
  std::map<std::string, SiteEvent> open;  // by CID code
};

struct AreaState {
  Arming arming = Arming::Unknown;
  int64_t armingSinceMs = 0;
  int armingUser = -1;
  std::string armingCode;
  bool hasEvent = false;
  SiteEvent last;
  std::map<int, ZoneState> zones;
};

struct MachineState {
  std::string ip;
  int port = 0;
  int id = -1;       // the platform's number for it, from a machine list; -1: not known
  std::string name;  // from a machine list
  int status = -1;   // as the last status message said; -1: none yet
  int64_t statusSinceMs = 0;
  int64_t lastHeardMs = 0;
  bool hasEvent = false;
  SiteEvent last;
  std::map<int, AreaState> areas;
};

// What a message adds to the file: its row in the state's journal, to be
// stored in the message's own transaction. The journal is folded into the
// rows of the entities now and then (compact), so that each message costs
// one small row, however many entities it changes.
struct StateChange {
  std::string journal;
  bool empty() const { return journal.empty(); }
};

class SiteState {
 public:
  // platformName: the tables of that platform's state; empty: those of
  // the one platform of a bridge whose platform has no name.
  explicit SiteState(const std::string& platformName = "");
  ~SiteState();
  SiteState(const SiteState&) = delete;
  SiteState& operator=(const SiteState&) = delete;

  // Loads what the database holds (creating its tables) and keeps it there
  // from now on; every entity is then due to be published. The connection
  // is the caller's and outlives close(); run(fn) hands it out under the
  // caller's lock. False with the reason.
  using DbRunner = std::function<bool(const std::function<bool(sqlite3*)>&)>;
  bool open(DbRunner run, std::string* error);
  void close();

  // Applies one message of the library (alarms, machine statuses and the
  // machine list, which names the machines; other kinds change nothing)
  // in memory and returns its journal row, which storeIn writes within
  // the caller's transaction on the connection, and store in one of its
  // own. apply does both.
  StateChange change(const LibraryMessage& m, int64_t receivedMs);
  bool storeIn(sqlite3* db, const StateChange& c);
  void store(const StateChange& c);
  void apply(const LibraryMessage& m, int64_t receivedMs);
  // Writes what changed into the entities' rows and empties the journal,
  // a few hundred rows per transaction (on the caller's thread).
  void compact();

  // The retained publications of what changed since the last call.
  std::vector<Publication> takeChanged(const std::string& prefix);
  // All of it again (a broker or a subscriber may have lost it).
  void markAllChanged();

  // The whole state as one JSON document, for the status page.
  std::string snapshotJson();
  // Visits the machines, areas and zones under the lock.
  void forEach(const std::function<void(const MachineState&)>& visit);
  // The machine at ip and port, copied; false when it was never heard of.
  bool machine(const std::string& ip, int port, MachineState* out);
  // Forgets a machine and what was seen of it; its topics' last
  // publications (each with an empty payload, to clear the broker's copy).
  bool forget(const std::string& prefix, const std::string& ip, int port, std::vector<Publication>* cleared);
  int64_t openAlarms();
  // The latest events (newest last), kept in memory only, for the status page.
  std::string recentEventsJson();

  // The documents published for each entity (also what tests compare).
  static std::string machineDoc(const MachineState& m);
  static std::string areaDoc(const MachineState& m, int area, const AreaState& a);
  static std::string zoneDoc(const MachineState& m, int area, int zone, const ZoneState& z);

 private:
  struct Key {
    std::string machine;  // ip:port
    int area = -1, zone = -1;
    bool operator<(const Key& o) const;
  };
  struct RowChange {
    std::vector<std::pair<std::string, std::string>> upserts;  // key, document
    std::vector<std::string> deletes;
  };
  void applyLocked(const LibraryMessage& m, int64_t receivedMs, RowChange* rows);
  void applyMachineList(const tools::JsonValue& answer, RowChange* change);
  void forgetLocked(const std::string& machineKey, RowChange* rows);
  void keepPending(RowChange&& rows);
  bool openLocked(DbRunner run, std::string* error);
  bool load(sqlite3* db, std::string* error);
  void markAllLocked();

  const std::string entityTable_, journalTable_;
  std::mutex mutex_;
  DbRunner run_;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* journal_ = nullptr;
  // Rows not yet written by compact: key -> document, empty for a removal.
  std::map<std::string, std::string> pending_;
  std::map<std::string, MachineState> machines_;  // by ip:port
  std::set<Key> changed_;
  std::deque<std::pair<std::string, SiteEvent>> recent_;  // ip:port and the event
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_SITE_STATE_H

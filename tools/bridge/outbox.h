// The outbox: every message the bridge is to publish, on disk in an SQLite
// file (WAL) from the moment it is handed over until the broker has
// acknowledged it. Each entry carries its sequence number, which also
// opens its payload, so that a subscriber can tell a repeat from a new
// message across restarts: numbers only grow, also after the outbox has
// been emptied. Safe to use from several threads.
#ifndef SDK4200_BRIDGE_OUTBOX_H
#define SDK4200_BRIDGE_OUTBOX_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bridge {

struct OutboxEntry {
  int64_t seq = 0;
  std::string topic;
  std::string payload;
  bool retain = false;
};

struct AppendResult {
  int64_t seq = 0;       // 0: the entry itself was not kept
  int64_t dropped = 0;   // entries dropped at the cap: older ones to make room, or this one
  int64_t lost = 0;      // 1: this entry could not be written (the disk refused it)
  bool overCap = false;  // an alarm kept beyond the cap
};

class Outbox {
 public:
  // The write-ahead log's size at which the writer folds it back itself,
  // when the checkpoints of the thread of its own have not kept up.
  static constexpr int64_t kWalLimitBytes = 32 * 1024 * 1024;

  Outbox() = default;
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // fullSync: each entry is on the disk before append returns; otherwise
  // it survives the process being killed, not a power cut.
  bool open(const std::string& path, int64_t maxEntries, bool fullSync, std::string* error);
  void close();

  // Stores {"seq":N,"epoch":E,<members>} under topic; members is a JSON object's
  // text without its braces. At the cap the oldest entry that is not an
  // alarm makes room; when only alarms are left, an alarm is kept beyond
  // the cap and anything else is dropped. A write the disk refuses (full)
  // is tried again every 100 ms with mayWait, holding the producer back,
  // until it succeeds or stopWaiting; otherwise the entry is lost.
  // alsoStore, when given, writes rows of other tables (the site state)
  // in the entry's own transaction, so that both reach the disk together;
  // the entry is kept even when alsoStore fails.
  AppendResult append(const std::string& topic, const std::string& members, bool alarm, bool retain,
                      bool mayWait, const std::function<bool(sqlite3*)>& alsoStore = {});

  // Up to limit entries numbered above seq, oldest first.
  std::vector<OutboxEntry> readAfter(int64_t seq, int limit);
  // Removes the entries with these numbers, in one transaction. False
  // when the disk refused it: they stay, to be removed by a later call.
  bool remove(const std::vector<int64_t>& seqs);

  void setOnAppend(std::function<void()> wake) { onAppend_ = std::move(wake); }
  void stopWaiting() { stopWaiting_.store(true); }

  // Runs fn on the outbox's connection under its lock, for the tables that
  // other parts keep in the same file (the site state). False when closed.
  bool withDatabase(const std::function<bool(sqlite3*)>& fn);

  int64_t count();
  int64_t droppedTotal() const { return droppedTotal_.load(); }
  int64_t lostTotal() const { return lostTotal_.load(); }
  int64_t removedTotal() const { return removedTotal_.load(); }  // acknowledged and removed
  int64_t offeredTotal() const { return offeredTotal_.load(); }  // every append since the open
  int64_t lastSeq() const { return lastSeq_.load(); }
  // This run's epoch (16 hex digits, new at each open), in every payload
  // beside its number: numbers can start again (a new or damaged outbox),
  // an epoch and a number never repeat.
  const std::string& epoch() const { return epoch_; }
  // The outbox's own id (8 hex digits), made with the file and kept in it.
  const std::string& bridgeId() const { return bridgeId_; }

 private:
  bool exec(const char* sql, std::string* error);
  void closeLocked();
  void checkpointLoop();
  bool dropOldestOther();
  void limitWal();
  void logFailure(const char* what);

  std::mutex mutex_;  // the connection and the counters below
  int lockFd_ = -1;   // holds the file's lock while it is open
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* oldestOther_ = nullptr;
  sqlite3_stmt* keepLast_ = nullptr;
  int64_t maxEntries_ = 0;
  int64_t count_ = 0;
  std::atomic<int64_t> lastSeq_{0};  // written under mutex_, read without it
  std::string epoch_;
  std::string bridgeId_;
  bool full_ = false;  // the cap was met: logged once until there is room again
  std::atomic<int64_t> droppedTotal_{0};
  std::atomic<int64_t> lostTotal_{0};
  std::atomic<int64_t> removedTotal_{0};
  std::atomic<int64_t> offeredTotal_{0};
  bool failing_ = false;  // a write failed: logged once until one succeeds
  std::chrono::steady_clock::time_point tightUntil_{};
  // The newest entries: every entry in the file numbered recentFrom_ or
  // above is here too. Taken after mutex_ when both are held.
  std::mutex recentMutex_;
  std::deque<OutboxEntry> recent_;
  int64_t recentFrom_ = 1;
  std::atomic<bool> stopWaiting_{false};
  std::function<void()> onAppend_;

  // Folding the write-ahead log back, on a connection and a thread of its own.
  sqlite3* checkpointDb_ = nullptr;
  std::thread checkpointer_;
  std::atomic<bool> stopCheckpoints_{false};
  std::atomic<int> walPages_{0};  // in the log after the last commit
  // Held for each fold, the thread's and the writer's: one at a time.
  // Taken after mutex_ when both are held.
  std::mutex foldMutex_;
  int walLimitPages_ = 8192;
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_OUTBOX_H

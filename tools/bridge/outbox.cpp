#include "outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "bridge_log.h"

namespace bridge {

namespace {

// The highest number handed out is in the entries themselves, and in
// outbox_meta from the moment entries are removed, so that an emptied
// outbox does not number from 1 again. The partial index finds the oldest
// entry that is not an alarm without indexing the alarms.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS outbox("
    " seq INTEGER PRIMARY KEY, topic TEXT NOT NULL, payload BLOB NOT NULL,"
    " retain INTEGER NOT NULL, alarm INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS outbox_others ON outbox(seq) WHERE alarm = 0;"
    "CREATE TABLE IF NOT EXISTS outbox_meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// The write-ahead log is folded back into the file by a thread of its own
// once it holds this many pages, so that the disk's flushes that the fold
// needs never hold up the library's callback. Each fold copies what was
// written since the last; the log starts again from its beginning at the
// first commit after a fold that caught up, and is then cut back to
// kWalKeepBytes.
constexpr int kCheckpointPages = 1000;
constexpr int64_t kWalKeepBytes = 4 * 1024 * 1024;

// The newest entries are kept in memory as well, so that the publisher
// reads the file only after a reconnect or when it has fallen behind.
constexpr size_t kRecentEntries = 4096;

// How often a write that failed is tried again; for how long after, and
// to how many pages, the writer then keeps the log short.
constexpr int kRetryMs = 100;
constexpr int kTightSeconds = 60;
constexpr int kTightWalPages = 64;

std::string randomHex(int digits) {
  std::random_device device;
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  while (static_cast<int>(out.size()) < digits) {
    uint32_t word = device();
    for (int i = 0; i < 8 && static_cast<int>(out.size()) < digits; ++i, word >>= 4)
      out += kDigits[word & 15];
  }
  return out;
}

int onWalCommit(void* self, sqlite3*, const char*, int pages) {
  static_cast<std::atomic<int>*>(self)->store(pages);
  return SQLITE_OK;
}

}  // namespace

Outbox::~Outbox() { close(); }

bool Outbox::exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message ? message : sqlite3_errmsg(db_);
  sqlite3_free(message);
  return false;
}

void Outbox::logFailure(const char* what) {
  logError(std::string("outbox: ") + what + ": " + sqlite3_errmsg(db_));
}

bool Outbox::open(const std::string& path, int64_t maxEntries, bool fullSync, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxEntries_ = maxEntries;
  // One bridge to an outbox: a second one would number the same entries
  // and publish them twice. The lock is the kernel's, so a killed bridge
  // leaves none behind.
  lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) {
    *error = "cannot open the outbox " + path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK
                 ? "the outbox " + path +
                       " is in use by another bridge (one outbox serves one bridge: give each "
                       "its own outbox and prefix)"
                 : "cannot lock the outbox " + path + ": " + std::strerror(errno);
    ::close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open the outbox " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    closeLocked();
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  std::string why;
  bool ok = exec("PRAGMA journal_mode=WAL;", &why) &&
            exec(fullSync ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;", &why) &&
            exec("PRAGMA wal_autocheckpoint=0;", &why) &&
            exec(("PRAGMA journal_size_limit=" + std::to_string(kWalKeepBytes) + ";").c_str(), &why) &&
            exec(kSchema, &why);
  ok = ok &&
       sqlite3_prepare_v2(db_, "INSERT INTO outbox(seq, topic, payload, retain, alarm) VALUES(?,?,?,?,?)", -1,
                          &insert_, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_,
                          "SELECT seq, topic, payload, retain FROM outbox WHERE seq > ? ORDER BY seq LIMIT ?",
                          -1, &select_, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_, "DELETE FROM outbox WHERE seq = ?", -1, &delete_, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_,
                          "INSERT INTO outbox_meta(key, value) VALUES('last_seq', ?) "
                          "ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value)",
                          -1, &keepLast_, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db_, "SELECT seq FROM outbox WHERE alarm = 0 ORDER BY seq LIMIT 1", -1,
                          &oldestOther_, nullptr) == SQLITE_OK;
  if (!ok && why.empty()) why = sqlite3_errmsg(db_);
  sqlite3_stmt* q = nullptr;
  if (ok &&
      sqlite3_prepare_v2(db_,
                         "SELECT (SELECT count(*) FROM outbox), "
                         "max(coalesce((SELECT value FROM outbox_meta WHERE key = 'last_seq'), 0), "
                         "coalesce((SELECT max(seq) FROM outbox), 0))",
                         -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    count_ = sqlite3_column_int64(q, 0);
    lastSeq_ = sqlite3_column_int64(q, 1);
    recentFrom_ = lastSeq_.load() + 1;
  } else if (ok) {
    ok = false;
    why = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(q);
  q = nullptr;
  epoch_ = randomHex(16);
  // The outbox's own id, made with it: it names the bridge that owns it.
  if (ok) {
    std::string insert = "INSERT OR IGNORE INTO outbox_meta(key, value) VALUES('bridge_id', " +
                         std::to_string(std::stoull(randomHex(8), nullptr, 16)) + ")";
    ok = exec(insert.c_str(), &why);
  }
  if (ok &&
      sqlite3_prepare_v2(db_, "SELECT value FROM outbox_meta WHERE key = 'bridge_id'", -1, &q, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(sqlite3_column_int64(q, 0)));
    bridgeId_ = hex;
  }
  sqlite3_finalize(q);
  q = nullptr;
  if (ok && sqlite3_prepare_v2(db_, "PRAGMA page_size", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    walLimitPages_ = static_cast<int>(kWalLimitBytes / std::max(512, sqlite3_column_int(q, 0)));
  sqlite3_finalize(q);
  if (ok && sqlite3_open_v2(path.c_str(), &checkpointDb_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
    ok = false;
    why = checkpointDb_ ? sqlite3_errmsg(checkpointDb_) : "out of memory";
  }
  if (!ok) {
    *error = "cannot use the outbox " + path + ": " + why;
    closeLocked();
    return false;
  }
  sqlite3_busy_timeout(checkpointDb_, 5000);
  sqlite3_wal_hook(db_, onWalCommit, &walPages_);
  stopCheckpoints_.store(false);
  checkpointer_ = std::thread([this] { checkpointLoop(); });
  return true;
}

void Outbox::checkpointLoop() {
  while (!stopCheckpoints_.load()) {
    if (walPages_.load() >= kCheckpointPages) {
      std::lock_guard<std::mutex> fold(foldMutex_);
      walPages_.store(0);
      // A connection that has read nothing has not opened the log yet, and
      // its checkpoint would copy nothing: it reads first.
      sqlite3_exec(checkpointDb_, "SELECT count(*) FROM outbox_meta", nullptr, nullptr, nullptr);
      sqlite3_wal_checkpoint_v2(checkpointDb_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Outbox::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closeLocked();
}

void Outbox::closeLocked() {
  stopCheckpoints_.store(true);
  if (checkpointer_.joinable()) checkpointer_.join();
  if (checkpointDb_) sqlite3_close(checkpointDb_);
  checkpointDb_ = nullptr;
  if (db_) {
    for (sqlite3_stmt* s : {insert_, select_, delete_, oldestOther_, keepLast_}) sqlite3_finalize(s);
    insert_ = select_ = delete_ = oldestOther_ = keepLast_ = nullptr;
    // Folds the write-ahead log back into the file, so that a stopped
    // bridge leaves one file behind.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  if (lockFd_ >= 0) ::close(lockFd_);  // the lock goes with it, once the file is closed
  lockFd_ = -1;
}

// Writes that come without a pause leave the thread's folds always a
// little behind, and the log would grow with them: at its limit the
// writer folds it back and cuts it itself, holding the callback for the
// copy of what the thread has not yet copied. A fold of the thread's
// under way would make the writer's busy, and the log would go on
// growing for as long as the thread is kept from the processor: the
// writer waits for it to end first (foldMutex_), so that its own fold
// finds no other in the way.
void Outbox::limitWal() {
  // For a while after the disk refused a write, the log is kept small, so
  // that it does not take again the room that was just freed and leave
  // none for the fold that would give it back.
  const bool tight = std::chrono::steady_clock::now() < tightUntil_;
  if (walPages_.load() < (tight ? kTightWalPages : walLimitPages_)) return;
  std::lock_guard<std::mutex> fold(foldMutex_);
  walPages_.store(0);
  // Busy only if a read is open elsewhere: the next commit tries again.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) logFailure("folding the write-ahead log back");
}

bool Outbox::dropOldestOther() {
  sqlite3_reset(oldestOther_);
  int rc = sqlite3_step(oldestOther_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) {
    logFailure("finding an entry to drop");
    return false;
  }
  const int64_t seq = sqlite3_column_int64(oldestOther_, 0);
  sqlite3_reset(oldestOther_);  // no read left open
  sqlite3_reset(delete_);
  sqlite3_bind_int64(delete_, 1, seq);
  if (sqlite3_step(delete_) != SQLITE_DONE) {
    logFailure("dropping an entry");
    return false;
  }
  --count_;
  std::lock_guard<std::mutex> memory(recentMutex_);
  for (auto it = recent_.begin(); it != recent_.end(); ++it) {
    if (it->seq == seq) {
      recent_.erase(it);
      break;
    }
  }
  return true;
}

AppendResult Outbox::append(const std::string& topic, const std::string& members, bool alarm, bool retain,
                            bool mayWait, const std::function<bool(sqlite3*)>& alsoStore) {
  AppendResult result;
  offeredTotal_.fetch_add(1);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!db_) {
    ++result.lost;
    lostTotal_.fetch_add(1);
    return result;
  }
  while (count_ >= maxEntries_) {
    if (!full_) {
      logWarn("outbox: full at " + std::to_string(count_) +
              " entries (the broker is not taking them): the oldest entries that are not alarms go first, "
              "and alarms are kept beyond the cap");
      full_ = true;
    }
    if (!dropOldestOther()) break;
    ++result.dropped;
  }
  // Only alarms left: the entry is not kept unless it is one. An alarm is
  // kept beyond the cap at once: holding the library back here would hold
  // the platform's link until it is judged silent and closed.
  if (!alarm && count_ >= maxEntries_) ++result.dropped;
  if (result.dropped > 0) droppedTotal_.fetch_add(result.dropped);
  if (!alarm && count_ >= maxEntries_) return result;
  result.overCap = count_ >= maxEntries_;
  const int64_t seq = lastSeq_.load() + 1;
  std::string payload = "{\"seq\":" + std::to_string(seq) + ",\"epoch\":\"" + epoch_ + "\"" +
                        (members.empty() ? "" : ",") + members + "}";
  // A write the disk cannot take (full, or failing): what may wait, waits
  // and tries again, holding its producer back; the rest is counted lost.
  std::string why;
  bool together = false;
  for (;;) {
    // The entry and the other rows in one transaction, so that both reach
    // the disk together; without a transaction the entry goes in alone.
    together = alsoStore && exec("BEGIN IMMEDIATE", &why);
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, seq);
    sqlite3_bind_text(insert_, 2, topic.data(), static_cast<int>(topic.size()), SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 4, retain ? 1 : 0);
    sqlite3_bind_int(insert_, 5, alarm ? 1 : 0);
    int rc = sqlite3_step(insert_);
    sqlite3_clear_bindings(insert_);
    sqlite3_reset(insert_);
    if (rc == SQLITE_DONE && together) {
      // The other rows under a savepoint of their own: a failure there
      // takes back only them.
      if (exec("SAVEPOINT also", &why) && !alsoStore(db_)) exec("ROLLBACK TO also", &why);
      exec("RELEASE also", &why);
      // A full disk shows at the commit, when the log is written.
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = SQLITE_DONE;
    }
    if (rc != SQLITE_DONE && together && !sqlite3_get_autocommit(db_)) exec("ROLLBACK", &why);
    if (rc == SQLITE_DONE) break;
    // The disk's refusals pass; another (a damaged file) would hold the
    // producer for ever.
    const int kind = rc & 0xff;
    const bool passes = kind == SQLITE_FULL || kind == SQLITE_IOERR || kind == SQLITE_BUSY ||
                        kind == SQLITE_LOCKED || kind == SQLITE_READONLY;
    const bool waits = mayWait && passes && !stopWaiting_.load();
    tightUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTightSeconds);
    if (!failing_) {
      logError(std::string("outbox: cannot store ") + (alarm ? "an alarm" : "a message") + ": " +
               sqlite3_errmsg(db_) +
               (waits ? "; the library is held back until it can" : "; the message is lost (counted)"));
      failing_ = true;
    }
    if (!waits) {
      ++result.lost;
      lostTotal_.fetch_add(1);
      return result;
    }
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    lock.lock();
    // The log, folded back and cut, gives its space back to the next try;
    // the file's free pages take the fold.
    if (db_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (!db_) {
      ++result.lost;
      lostTotal_.fetch_add(1);
      return result;
    }
  }
  if (failing_) {
    logInfo("outbox: storing again");
    failing_ = false;
  }
  if (alsoStore && !together) alsoStore(db_);  // no transaction could begin: the entry went in on its own
  lastSeq_ = seq;
  ++count_;
  result.seq = seq;
  limitWal();
  {
    std::lock_guard<std::mutex> memory(recentMutex_);
    recent_.push_back({seq, topic, std::move(payload), retain});
    if (recent_.size() > kRecentEntries) {
      recent_.pop_front();
      recentFrom_ = recent_.front().seq;
    }
  }
  lock.unlock();
  if (onAppend_) onAppend_();
  return result;
}

std::vector<OutboxEntry> Outbox::readAfter(int64_t seq, int limit) {
  std::vector<OutboxEntry> out;
  {
    // From memory when it holds everything after seq: no wait for a commit
    // in progress.
    std::lock_guard<std::mutex> memory(recentMutex_);
    while (!recent_.empty() && recent_.front().seq <= seq) recent_.pop_front();  // handed out before
    if (recentFrom_ <= seq + 1) {
      recentFrom_ = seq + 1;
      for (size_t i = 0; i < recent_.size() && static_cast<int>(out.size()) < limit; ++i)
        out.push_back(recent_[i]);
      return out;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return out;
  sqlite3_reset(select_);
  sqlite3_bind_int64(select_, 1, seq);
  sqlite3_bind_int(select_, 2, limit);
  int rc;
  while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
    OutboxEntry e;
    e.seq = sqlite3_column_int64(select_, 0);
    e.topic.assign(reinterpret_cast<const char*>(sqlite3_column_text(select_, 1)),
                   static_cast<size_t>(sqlite3_column_bytes(select_, 1)));
    const void* blob = sqlite3_column_blob(select_, 2);
    e.payload.assign(blob ? static_cast<const char*>(blob) : "",
                     static_cast<size_t>(sqlite3_column_bytes(select_, 2)));
    e.retain = sqlite3_column_int(select_, 3) != 0;
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) logFailure("reading");
  return out;
}

bool Outbox::remove(const std::vector<int64_t>& seqs) {
  if (seqs.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) return false;
  std::string why;
  if (!exec("BEGIN IMMEDIATE", &why)) {
    tightUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTightSeconds);
    if (!failing_) logError("outbox: cannot begin removing acknowledged entries: " + why);
    failing_ = true;
    return false;
  }
  int64_t removed = 0;
  bool ok = true;
  for (int64_t seq : seqs) {
    sqlite3_reset(delete_);
    sqlite3_bind_int64(delete_, 1, seq);
    ok = sqlite3_step(delete_) == SQLITE_DONE;
    sqlite3_reset(delete_);
    if (!ok) break;
    removed += sqlite3_changes(db_);
  }
  sqlite3_reset(keepLast_);
  sqlite3_bind_int64(keepLast_, 1, lastSeq_.load());
  ok = ok && sqlite3_step(keepLast_) == SQLITE_DONE;
  sqlite3_reset(keepLast_);
  ok = ok && exec("COMMIT", &why);
  if (!ok) {
    // Kept in the file, and in the count, until a later removal succeeds.
    tightUntil_ = std::chrono::steady_clock::now() + std::chrono::seconds(kTightSeconds);
    if (!failing_)
      logError("outbox: cannot remove acknowledged entries: " + (why.empty() ? sqlite3_errmsg(db_) : why));
    failing_ = true;
    exec("ROLLBACK", &why);
    return false;
  }
  count_ -= removed;
  removedTotal_.fetch_add(removed);
  limitWal();
  if (count_ < maxEntries_ && full_) {
    full_ = false;
    logInfo("outbox: below its cap again (" + std::to_string(count_) + " entries)");
  }
  return true;
}

bool Outbox::withDatabase(const std::function<bool(sqlite3*)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ && fn(db_);
}

int64_t Outbox::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

}  // namespace bridge

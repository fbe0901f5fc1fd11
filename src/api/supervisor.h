// The supervisor: every 3 s a heartbeat on a live link, and the close of a
// link that has been silent for 18 to 21 s, followed by a reconnect to the
// last address when the host asked for that at init.
#ifndef SDK4200_API_SUPERVISOR_H
#define SDK4200_API_SUPERVISOR_H

#include <cstdint>

constexpr int kPassesPerCheck = 6;  // link check every 6th pass of 500 ms
constexpr int kPassesPerHeartbeat = 6;
constexpr int32_t kSilenceLimit = 6;  // link checks without an accepted header
constexpr uint32_t kPassPeriodMs = 500;
constexpr int32_t kReconnectTimeout = 6;  // seconds

// What one pass acts on: the real link in the library, a fake in tests.
class SupervisorTarget {
 public:
  virtual ~SupervisorTarget() = default;
  virtual bool initialised() = 0;       // this supervisor's init still holds
  virtual bool hasServerAddress() = 0;  // a connect has been attempted
  virtual bool hasSocket() = 0;
  virtual bool autoReconnect() = 0;
  virtual int32_t idleTicks() = 0;
  virtual void countIdleTick() = 0;
  virtual void closeLink() = 0;  // tests initialised() again under the lifecycle lock
  virtual void reconnect() = 0;
  virtual void sendHeartbeat() = 0;
};

struct SupervisorCounters {
  int check = 0;      // passes since the last link check
  int heartbeat = 0;  // passes since the last heartbeat
};

// One pass without its sleep; the seam through which tests drive the counts.
void supervisorPass(SupervisorCounters& counters, SupervisorTarget& target);

struct Instance;

// Starts the supervisor of init number `generation` of inst; false when no
// thread could be had. Counts itself in inst.supervisorsRunning.
bool startSupervisor(Instance& inst, uint32_t generation);

// True on a supervisor thread of inst (whose own uninit must not wait for it).
bool onSupervisorThread(const Instance& inst);

// Ends the pass period of inst's sleeping supervisors, once their init has ended.
void wakeSupervisors(Instance& inst);

// Waits up to timeoutMs until at most `keep` supervisors of inst run.
bool waitForSupervisors(Instance& inst, int32_t keep, uint32_t timeoutMs);

#endif  // SDK4200_API_SUPERVISOR_H

// What the simulated platform does with a client: on each connection it
// sends its CID dictionary and the status of every machine, then alarm
// entries and machine status changes at the configured rates; it answers
// the list requests and the operate requests, and plays the fault that
// the options ask for. Everything it receives is logged, decoded.
//
// tick() runs on the program's main thread; new connections and packets
// arrive on the peer's service thread. The machine state and the chosen form are shared
// between the two under mutex_.
#ifndef SDK4200_SIM_SCENARIO_H
#define SDK4200_SIM_SCENARIO_H

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim_data.h"
#include "sim_machines.h"
#include "sim_options.h"
#include "sim_platform.h"

namespace sim {

class Scenario {
 public:
  Scenario(Platform& platform, const SimData& data, const SimOptions& options);
  // Takes the peer's packets from now on.
  void attach();
  // Does what is due at monotonic time nowMs.
  void tick(uint64_t nowMs);

 private:
  void onPacket(Platform& platform, const Packet& packet);
  void onOperate(const Packet& packet);
  void onAccepted();                 // service thread: what a new client gets first
  void onConnected(uint64_t nowMs);  // main thread: starts the timers
  void sendDictionary();
  void sendStatus(const MachineState& m);
  bool sendAlarm(const MachineState& m, const AlarmEntry& entry);
  void nextAlarm();
  void nextStatusChange();
  void continueStream(uint64_t nowMs);

  Platform& platform_;
  const SimOptions options_;
  std::vector<CidEntry> cids_;
  std::vector<uint16_t> alarmCodes_;  // the dictionary's three-digit codes that random alarms use

  std::mutex mutex_;  // guards machines_ and form_
  MachineSet machines_;
  int form_ = 1;  // the form the client last chose; kept across connections

  // Main thread only.
  int seen_ = 0;  // connections handled
  bool linked_ = false;
  uint64_t connectedAt_ = 0;
  uint64_t nextAlarmAt_ = 0;
  uint64_t nextStatusAt_ = 0;
  bool closed_ = false;
  bool wrongMagicSent_ = false;
  uint32_t random_ = 12345;  // a fixed seed: the same run every time
  size_t nextMachine_ = 0;
  size_t offlineMachine_ = SIZE_MAX;  // the machine a status change took offline
  AlarmEntry lastAlarm_{};
  int32_t lastAlarmMachine_ = -1;
  int streamSent_ = 0;  // numbered entries sent, over all connections
  int streamBase_ = 0;  // of them, those sent before this connection
  uint64_t streamStartAt_ = 0;
};

}  // namespace sim

#endif  // SDK4200_SIM_SCENARIO_H

// A platform peer for tests, benchmarks and the simulator program: it
// listens on one address, takes one connection at a time, records every
// packet the client sends (parsed and raw) and sends whatever it is given.
//
// Every wait takes a time-out; nothing here waits for ever.
#ifndef SDK4200_SIM_PLATFORM_H
#define SDK4200_SIM_PLATFORM_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim_codec.h"

namespace sim {

struct Packet {
  int32_t type = 0;
  int32_t value = 0;
  int32_t length = 0;
  uint8_t reserved = 0;
  bool magicOk = true;
  Bytes body;  // length bytes (none when the magic is wrong)
  Bytes raw;   // the header and the body as they arrived
};

class Platform {
 public:
  // Called on the service thread for every packet a client sends.
  using PacketHandler = std::function<void(Platform&, const Packet&)>;
  // Called on the service thread for each connection accepted, before
  // anything the client sends is read.
  using ConnectHandler = std::function<void(Platform&)>;

  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // Listens on ip (dotted) and port (0: a free port) and starts serving.
  bool listen(const char* ip = "127.0.0.1", uint16_t port = 0);
  uint16_t port() const { return port_; }
  void stop();

  // ---- Connections ------------------------------------------------------------
  bool waitForClient(int timeoutMs);                  // a client is connected now
  bool waitForConnections(int count, int timeoutMs);  // so many accepted in all
  bool waitForClientGone(int timeoutMs);              // no client is connected now
  int connectionsAccepted() const { return accepted_.load(); }
  bool clientConnected() const;
  // Ends the current connection: an orderly close, or a reset.
  void dropClient(bool reset = false);

  // ---- What the clients sent ----------------------------------------------------
  std::vector<Packet> received() const;
  Bytes receivedBytes() const;  // every byte, in order, of every connection
  size_t countOfType(int32_t type) const;
  bool waitForPackets(size_t count, int timeoutMs) const;
  bool waitForType(int32_t type, size_t count, int timeoutMs) const;
  void clearReceived();

  // ---- Sending ---------------------------------------------------------------------
  bool send(const Bytes& bytes);
  bool sendPacket(int32_t type, int32_t value, const Bytes& body = {});
  // In pieces of pieceSize bytes with a pause between them.
  bool sendInPieces(const Bytes& bytes, size_t pieceSize, int pauseMs);

  // ---- Behaviour ---------------------------------------------------------------------
  void setAnswerHeartbeats(bool on) { answerHeartbeats_.store(on); }
  // On: each packet leaves the moment it is sent (no coalescing of small
  // sends), for connections accepted from then on.
  void setNoDelay(bool on) { noDelay_.store(on); }
  // Off: accept and never read, so that the client's sends back up.
  void setReading(bool on) { reading_.store(on); }
  // On: a new connection replaces the one being served (which is reset), as
  // a platform serves a client that comes back after its old connection
  // vanished without a close; off: the next is served once the current ends.
  void setReplaceClient(bool on) { replaceClient_.store(on); }
  void setPacketHandler(PacketHandler handler);
  void setConnectHandler(ConnectHandler handler);
  // Off: keep no record of what arrives (received() and receivedBytes()
  // stay empty), for a peer that runs for days.
  void setKeepHistory(bool on) { keepHistory_.store(on); }

 private:
  void serve();
  void readFrom(plat::Socket client);
  void parse();
  void closeClient(bool reset);

  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> answerHeartbeats_{false};
  std::atomic<bool> noDelay_{false};
  std::atomic<bool> reading_{true};
  std::atomic<bool> keepHistory_{true};
  std::atomic<bool> replaceClient_{false};
  plat::Socket next_ = plat::kInvalidSocket;  // accepted while serving; only the service thread
  std::atomic<int> accepted_{0};

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  plat::Socket client_ = plat::kInvalidSocket;
  bool dropRequested_ = false;
  bool resetRequested_ = false;
  Bytes pending_;  // bytes of an incomplete packet
  Bytes all_;
  std::vector<Packet> packets_;
  PacketHandler handler_;
  ConnectHandler connectHandler_;
  std::mutex sendMutex_;  // one sender at a time, so packets leave whole
};

}  // namespace sim

#endif  // SDK4200_SIM_PLATFORM_H

#include "sim_platform.h"

#include <chrono>

#include "sim_packet_types.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

Platform::Platform() { plat::netStartup(); }

Platform::~Platform() {
  stop();
  plat::netCleanup();
}

bool Platform::listen(const char* ip, uint16_t port) {
  listener_ = plat::tcpListen(ip, port, 8, &port_);
  if (listener_ == plat::kInvalidSocket) return false;
  running_.store(true);
  thread_ = std::thread([this] { serve(); });
  return true;
}

void Platform::stop() {
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  plat::closeSocket(listener_);
  listener_ = plat::kInvalidSocket;
  if (next_ != plat::kInvalidSocket) plat::closeSocket(next_);
  next_ = plat::kInvalidSocket;
}

void Platform::serve() {
  while (running_.load()) {
    plat::Socket client = next_ != plat::kInvalidSocket ? next_ : plat::tcpAccept(listener_, 50);
    next_ = plat::kInvalidSocket;
    if (client == plat::kInvalidSocket) continue;
    if (noDelay_.load()) plat::setNoDelay(client);
    ConnectHandler onConnect;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_ = client;
      pending_.clear();
      dropRequested_ = false;
      onConnect = connectHandler_;
    }
    ++accepted_;
    changed_.notify_all();
    if (onConnect) onConnect(*this);
    readFrom(client);
  }
}

void Platform::readFrom(plat::Socket client) {
  uint8_t buf[65536];
  bool reset = false;
  while (running_.load()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dropRequested_) {
        reset = resetRequested_;
        break;
      }
    }
    if (replaceClient_.load()) {
      next_ = plat::tcpAccept(listener_, 0);
      if (next_ != plat::kInvalidSocket) {
        reset = true;
        break;
      }
    }
    if (!reading_.load()) {
      plat::sleepMs(10);
      continue;
    }
    if (plat::waitReadable(client, 20) != plat::WaitResult::Ready) continue;
    plat::IoResult r = plat::recvSome(client, buf, sizeof buf);
    if (r.outcome != plat::IoOutcome::Ok) break;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepHistory_.load()) all_.insert(all_.end(), buf, buf + r.n);
      pending_.insert(pending_.end(), buf, buf + r.n);
    }
    parse();
  }
  closeClient(reset);
}

// Cuts whole packets from the pending bytes, records them and hands each to
// the packet handler (outside the lock, so it may send).
void Platform::parse() {
  static const uint8_t kMagic[4] = {0xAB, 0xCD, 0xEF, 0xAB};
  for (;;) {
    Packet p;
    PacketHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.size() < kHeaderSize) return;
      p.magicOk = std::equal(kMagic, kMagic + 4, pending_.begin());
      p.type = get32(&pending_[4]);
      p.value = get32(&pending_[8]);
      p.length = get32(&pending_[12]);
      p.reserved = pending_[16];
      size_t bodyLen = p.magicOk && p.length > 0 ? static_cast<size_t>(p.length) : 0;
      if (pending_.size() < kHeaderSize + bodyLen) return;
      p.raw.assign(pending_.begin(), pending_.begin() + static_cast<long>(kHeaderSize + bodyLen));
      p.body.assign(p.raw.begin() + kHeaderSize, p.raw.end());
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(kHeaderSize + bodyLen));
      if (keepHistory_.load()) packets_.push_back(p);
      handler = handler_;
    }
    changed_.notify_all();
    if (p.type == kHeartbeat && answerHeartbeats_.load()) sendPacket(kHeartbeat, 0);
    if (handler) handler(*this, p);
  }
}

void Platform::closeClient(bool reset) {
  plat::Socket client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = client_;
    client_ = plat::kInvalidSocket;
    dropRequested_ = false;
  }
  {
    // Not under a send: the socket is closed only between sends.
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    if (reset) plat::setResetOnClose(client);
    plat::closeSocket(client);
  }
  changed_.notify_all();
}

bool Platform::clientConnected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return client_ != plat::kInvalidSocket;
}

bool Platform::waitForClient(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] { return client_ != plat::kInvalidSocket; });
}

bool Platform::waitForConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] { return accepted_.load() >= count; });
}

bool Platform::waitForClientGone(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] { return client_ == plat::kInvalidSocket; });
}

void Platform::dropClient(bool reset) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_ == plat::kInvalidSocket) return;
    dropRequested_ = true;
    resetRequested_ = reset;
  }
  waitForClientGone(2000);
}

std::vector<Packet> Platform::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_;
}

Bytes Platform::receivedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return all_;
}

size_t Platform::countOfType(int32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Packet& p : packets_) n += p.type == type ? 1 : 0;
  return n;
}

bool Platform::waitForPackets(size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] { return packets_.size() >= count; });
}

bool Platform::waitForType(int32_t type, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadlineAfter(timeoutMs), [&] {
    size_t n = 0;
    for (const Packet& p : packets_) n += p.type == type ? 1 : 0;
    return n >= count;
  });
}

void Platform::clearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
  all_.clear();
}

void Platform::setPacketHandler(PacketHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void Platform::setConnectHandler(ConnectHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  connectHandler_ = std::move(handler);
}

bool Platform::send(const Bytes& bytes) {
  std::lock_guard<std::mutex> sendLock(sendMutex_);
  plat::Socket client;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    client = client_;
  }
  if (client == plat::kInvalidSocket) return false;
  size_t sent = 0;
  auto deadline = deadlineAfter(10000);
  while (sent < bytes.size()) {
    if (Clock::now() > deadline || !running_.load()) return false;
    plat::IoResult r =
        plat::sendSome(client, bytes.data() + sent, static_cast<int32_t>(bytes.size() - sent), 100);
    if (r.outcome == plat::IoOutcome::Ok) {
      sent += static_cast<size_t>(r.n);
    } else if (r.outcome != plat::IoOutcome::WouldBlock) {
      return false;
    }
  }
  return true;
}

bool Platform::sendPacket(int32_t type, int32_t value, const Bytes& body) {
  return send(packet(type, value, body));
}

bool Platform::sendInPieces(const Bytes& bytes, size_t pieceSize, int pauseMs) {
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    size_t n = std::min(pieceSize, bytes.size() - at);
    if (!send(Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n))))
      return false;
    if (at + n < bytes.size()) plat::sleepMs(static_cast<uint32_t>(pauseMs));
  }
  return true;
}

}  // namespace sim

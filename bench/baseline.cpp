#include "baseline.h"

#include <cstring>
#include <string_view>

#include "sim_codec.h"
#include "sim_packet_types.h"

namespace bench {

namespace {

using sim::kAlarm;
using sim::kCidInfo;
using sim::kHeartbeat;
constexpr size_t kHeader = sim::kHeaderSize;
constexpr size_t kBufferBytes = 1 << 20;
constexpr uint8_t kMagic[4] = {0xAB, 0xCD, 0xEF, 0xAB};

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

int boundedLength(const char* s, size_t width) {
  const void* nul = std::memchr(s, '\0', width);
  return static_cast<int>(nul ? static_cast<const char*>(nul) - s : static_cast<long>(width));
}

}  // namespace

BaselineLog::BaselineLog(const char* prefix) : prefix_(prefix) {
  std::memset(fileName_, 0, sizeof fileName_);
}

BaselineLog::~BaselineLog() {
  if (file_) std::fclose(file_);
}

void BaselineLog::line(int32_t type, int32_t length) {
  plat::LocalTime day;
  plat::localTime(&day);
  char name[sizeof fileName_];
  std::snprintf(name, sizeof name, "%sPAX4200SDK%04d%02d%02d%s", prefix_.c_str(), day.year, day.month,
                day.day, ".log");
  if (std::strncmp(fileName_, name, std::strlen(name)) != 0) {
    if (file_) std::fclose(file_);
    std::memcpy(fileName_, name, sizeof fileName_);
    file_ = std::fopen(fileName_, "ab");
  }
  if (!file_) return;
  plat::LocalTime now;
  plat::localTime(&now);
  char line[64 + 4096 + 2];
  int n = std::snprintf(line, 64, "[%04d-%02d-%02d %02d:%02d:%02d LEVEL=%s] ", now.year, now.month, now.day,
                        now.hour, now.minute, now.second, "\xCC\xE1\xCA\xBE");
  n += std::snprintf(line + n, 4096, "rec event type  %x, nLength %d", static_cast<unsigned>(type), length);
  line[n++] = '\r';
  line[n++] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n), file_);
  std::fflush(file_);
}

Baseline::Baseline(const char* logPrefix) : buffer_(kBufferBytes) {
  if (logPrefix) log_ = new BaselineLog(logPrefix);
}

Baseline::~Baseline() {
  close();
  delete log_;
}

bool Baseline::connect(uint16_t port) {
  sock_ = plat::tcpSocket();
  if (sock_ == plat::kInvalidSocket) return false;
  plat::setReceiveBuffer(sock_, 0x800000);  // as the library sets it
  plat::setNonBlocking(sock_, true);
  plat::ConnectState state = plat::connectStart(sock_, 0x7f000001, port);
  if (state == plat::ConnectState::Pending) state = plat::waitConnected(sock_, 5000);
  if (state != plat::ConnectState::Connected) return false;
  plat::setNonBlocking(sock_, false);
  have_ = 0;
  return true;
}

void Baseline::close() {
  if (sock_ != plat::kInvalidSocket) plat::closeSocket(sock_);
  sock_ = plat::kInvalidSocket;
}

bool Baseline::pumpUntil(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (sink.markers() < markers || sink.received() < messages) {
    if (plat::monotonicMs() >= deadline) return false;
    if (plat::waitReadable(sock_, 50) != plat::WaitResult::Ready) continue;
    plat::IoResult r =
        plat::recvSome(sock_, buffer_.data() + have_, static_cast<int32_t>(buffer_.size() - have_));
    if (r.outcome != plat::IoOutcome::Ok) return false;
    have_ += static_cast<size_t>(r.n);
    if (!handleFrames(sink)) return false;
  }
  return true;
}

// Cuts every whole frame from the buffer and keeps the rest for the next read.
bool Baseline::handleFrames(Sink& sink) {
  size_t at = 0;
  while (have_ - at >= kHeader) {
    const uint8_t* h = buffer_.data() + at;
    if (std::memcmp(h, kMagic, sizeof kMagic) != 0) return false;
    int32_t length = le32(h + 12);
    if (length < 0 || kHeader + static_cast<size_t>(length) > buffer_.size()) return false;
    if (have_ - at < kHeader + static_cast<size_t>(length)) break;
    handleRecord(sink, le32(h + 4), h + kHeader, length);
    at += kHeader + static_cast<size_t>(length);
  }
  std::memmove(buffer_.data(), buffer_.data() + at, have_ - at);
  have_ -= at;
  return true;
}

void Baseline::handleRecord(Sink& sink, int32_t type, const uint8_t* body, int32_t length) {
  if (type == kHeartbeat) return;
  if (log_ && type != kCidInfo) log_->line(type, 1516);
  // Fixed-size payload reads see zeros past a short body.
  uint8_t payload[1500];
  size_t n = length < 1500 ? static_cast<size_t>(length) : 0;
  std::memcpy(payload, body, n);
  std::memset(payload + n, 0, sizeof payload - n);
  if (type == kCidInfo) {
    BaselineCid cid;
    std::memcpy(&cid, payload, sizeof cid);
    char key[9];
    std::memcpy(key, cid.cidcode, 8);
    key[8] = '\0';
    dictionary_.insert_or_assign(std::string(key), cid);
  } else if (type == kAlarm) {
    handleAlarm(sink, payload);
  }
}

void Baseline::handleAlarm(Sink& sink, const uint8_t* p) {
  static const char kHex[] = "0123456789ABCDEF";
  int32_t connect = le32(p);
  int32_t commtype = le32(p + 4);
  const char* ip = reinterpret_cast<const char*>(p + 8);
  int32_t port = le32(p + 40);
  const uint8_t* frame = p + 44;
  int entries = frame[1] / 6;
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = frame + 4 + 6 * i;
    uint8_t kind = e[1];
    uint8_t low = e[2];
    char code[4] = {kHex[e[3] & 0x0F], kHex[low >> 4], kHex[low & 0x0F], '\0'};
    BaselineCid cid;
    auto it = dictionary_.find(std::string_view(code, 3));
    if (it != dictionary_.end()) {
      cid = it->second;
    } else {
      std::memset(&cid, 0, sizeof cid);
      std::memcpy(cid.cidcode, code, 3);
    }
    int flag = 0;
    int triger = 0;
    switch (kind) {
      case 1:
        triger = 1;
        break;
      case 2:
        flag = 1;
        triger = low == 0x56 ? 0 : 1;
        break;
      case 4:
        flag = 1;
        triger = (low == 0x64 || low == 0x65) ? 1 : 0;
        break;
      default:
        break;
    }
    int length = std::snprintf(
        text_, sizeof text_,
        "{\"message\":\"alarm\",\"commtype\":%d,\"connect\":%d,\"ip\":\"%.*s\",\"port\":%d,\"eventflag\":%d,"
        "\"eventtriger\":%d,\"cidcode\":\"%.*s\",\"cidlevel\":%d,\"cidtype\":\"%.*s\",\"cidmemo\":\"%.*s\","
        "\"partcode\":%d,\"guardcode\":%d}",
        commtype, connect, boundedLength(ip, 32), ip, port, flag, triger, boundedLength(cid.cidcode, 8),
        cid.cidcode, cid.cidlevel, boundedLength(cid.cidtype, 16), cid.cidtype,
        boundedLength(cid.cidmemo, 32), cid.cidmemo, e[4], e[5]);
    sink.accept(text_, length);
  }
}

}  // namespace bench

// Cuts whole packets out of the bytes of a link. The receive pump reads in
// bulk, as much as the socket holds and the buffer has room for, and takes
// the packets from here without a call to the system for each one.
//
// What a packet may be is decided here: a header is 17 bytes that begin
// with AB CD EF AB; a body of 0 to 1499 bytes is handed over whole; one of
// 1500 bytes up to 4 MiB is dropped as its bytes arrive, so the stream
// stays in step with its frames; a negative length or one above 4 MiB
// cannot be stepped over, and the stream is lost. There is no search for
// the next magic.
#ifndef SDK4200_TRANSPORT_FRAME_READER_H
#define SDK4200_TRANSPORT_FRAME_READER_H

#include <cstdint>

#include "protocol/wire.h"

class FrameReader {
 public:
  enum class Cut {
    Packet,      // *header is filled; *body holds its bytes, or is null for a dropped body
    Incomplete,  // more bytes are needed: receive into room()
    WrongMagic,  // the next header does not begin with the magic
    BadLength,   // the magic is right (*header is filled) but the length cannot be stepped over
  };

  static constexpr int32_t kCapacity = 64 * 1024;
  // Bodies longer than a record carries, up to this, are read and dropped.
  static constexpr int32_t kLargestReadBody = 0x400000;

  // Forgets every byte held, for a new link.
  void reset();

  // Where the next receive writes and how many bytes it may write; never 0
  // after next() has answered Incomplete.
  uint8_t* room() { return bytes_ + end_; }
  int32_t roomSize() const { return kCapacity - end_; }
  // Takes n bytes that a receive wrote at room().
  void received(int32_t n) { end_ += n; }

  // The next packet. A body pointer is valid until the next call.
  Cut next(PacketHeader* header, const uint8_t** body);

 private:
  void compact();

  uint8_t bytes_[kCapacity];
  int32_t begin_ = 0;  // first byte not yet cut
  int32_t end_ = 0;    // one past the last byte received
  int32_t skip_ = 0;   // bytes of a dropped body still to come
};

// The record that the FIFO queues for a carried packet (a body of at most
// kLargestCarriedBody bytes): its type, value, length and body, with the
// data area cleared past the body, so that fixed-size payload reads see
// zeros and never the bytes of an earlier packet.
void recordFromPacket(const PacketHeader& header, const uint8_t* body, EventRecord* record);

// One step of the receive loop over the bytes held, without I/O: the next
// packet, and what the loop does with it.
enum class RecordCut {
  Record,      // *record holds the next packet to queue
  Skipped,     // a packet that is not queued: a heartbeat, or a body too large to carry
  NeedBytes,   // nothing whole is held: receive more into frames.room()
  WrongMagic,  // the next header does not begin with the magic: the link has failed
  BadLength,   // a right header whose length cannot be stepped over: the link has failed
};
// *headerAccepted: a header with the right magic was taken, so the platform
// is alive (also for BadLength).
RecordCut cutRecord(FrameReader& frames, EventRecord* record, bool* headerAccepted);

#endif  // SDK4200_TRANSPORT_FRAME_READER_H

// The texts handed to the host: the fixed "system" texts and the "alarm",
// "machine" and "cidinfo" templates, each in a JSON and an XML form.
//
// Values are inserted as they are: numbers in signed decimal, text fields up
// to their first NUL byte and never past their width, without escaping or
// re-encoding (platform texts are GBK bytes, as are our fixed Chinese texts).
#ifndef SDK4200_API_MESSAGES_H
#define SDK4200_API_MESSAGES_H

#include <cstddef>
#include <cstdint>

enum ExportType : int16_t { EXPORT_JSON = 1, EXPORT_XML = 2 };

// The longest formatted message (an alarm with every text field full)
// stays well below this; a buffer this large never overflows.
constexpr size_t kMaxFormattedMessage = 1024;

struct AlarmFields {
  int32_t commtype;
  int32_t connect;
  const char* ip;  // a 32-byte field
  int32_t port;
  int32_t eventflag;
  int32_t eventtriger;
  const char* cidcode;  // 8-byte field
  int32_t cidlevel;
  const char* cidtype;  // 16-byte field
  const char* cidmemo;  // 32-byte field
  uint8_t partcode;
  uint8_t guardcode;
};

struct MachineFields {
  int32_t commtype;
  int32_t connect;
  const char* ip;  // a 32-byte field
  int32_t port;
  int32_t status;
};

struct CidInfoFields {
  const char* cidcode;  // 8-byte field
  int32_t cidlevel;
  const char* cidtype;  // 16-byte field
  const char* cidmemo;  // 32-byte field
};

// Each writes the message and a NUL into out (at least kMaxFormattedMessage
// bytes) and returns its length. Any form other than 1 is XML.
int32_t formatSystemMessage(char* out, int form, int status);
int32_t formatAlarmMessage(char* out, int form, const AlarmFields& f);
int32_t formatMachineMessage(char* out, int form, const MachineFields& f);
int32_t formatCidInfoMessage(char* out, int form, const CidInfoFields& f);

#endif  // SDK4200_API_MESSAGES_H

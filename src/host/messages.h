// The texts handed to the host: the fixed "system" texts and the "alarm",
// "machine" and "cidinfo" templates, each in a JSON and an XML form.
//
// Numbers are written in signed decimal. Text fields are taken up to their
// first NUL byte and never past their width, then escaped as the form needs
// (host/text_escape.h) but never re-encoded: platform texts are GBK bytes, as
// are our fixed Chinese texts, and a text with nothing to escape is written
// byte for byte.
#ifndef SDK4200_HOST_MESSAGES_H
#define SDK4200_HOST_MESSAGES_H

#include <cstddef>
#include <cstdint>

enum ExportType : int16_t { EXPORT_JSON = 1, EXPORT_XML = 2 };

// Room for the longest formatted message and its NUL. The worst case is an
// alarm whose 88 bytes of text fields (ip 32, cidcode 8, cidtype 16,
// cidmemo 32) are all control characters, each written as six bytes in
// JSON (\u00XX) and five at most in XML: the JSON alarm then takes 742
// bytes, the XML alarm 809 (both with every number at its longest).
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

#endif  // SDK4200_HOST_MESSAGES_H

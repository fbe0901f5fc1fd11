// Whether a delivered text is a well formed message of the kind the stream
// model expects, in the chosen form. The texts the platform chose (machine
// addresses, CID types and memos) may hold any bytes but NUL, up to their
// field widths, and must be written as the form needs: every quote,
// backslash, markup and control character escaped, every GBK double-byte
// character whole. Everything else must be exactly as the templates give it.
#ifndef SDK4200_FUZZ_MESSAGE_SHAPE_H
#define SDK4200_FUZZ_MESSAGE_SHAPE_H

#include <string>

#include "stream_model.h"

namespace fuzz {

enum class SystemStatus { Connected, Disconnected };

// form: 1 JSON, 2 XML.
bool hasShape(const std::string& text, Expect kind, int form);
bool isSystemMessage(const std::string& text, SystemStatus status, int form);

}  // namespace fuzz

#endif  // SDK4200_FUZZ_MESSAGE_SHAPE_H

// The local time of day as the tools print it.
#ifndef SDK4200_TOOLS_LOCAL_TIMESTAMP_H
#define SDK4200_TOOLS_LOCAL_TIMESTAMP_H

#include <string>

namespace tools {

// "2024-05-01 13:45:07.123" with the date, "13:45:07.123" without. Safe to
// call from several threads at once.
std::string localTimestamp(bool withDate);

}  // namespace tools

#endif  // SDK4200_TOOLS_LOCAL_TIMESTAMP_H

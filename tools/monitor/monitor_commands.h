// The monitor's commands, one per input line:
//
//   place A B C           remove A B C          bypass A B C
//   place_gx204 A B C     bypass_gx204 A B C D
//   list                  area N                form json|xml
//   cid                   wait MS               help               quit
//
// Each runs one export of the library on the reader's thread and prints
// its result as "result CALL = VALUE"; a line that is not a command gets
// one "error: ..." line.
#ifndef SDK4200_MONITOR_COMMANDS_H
#define SDK4200_MONITOR_COMMANDS_H

#include <atomic>
#include <string>

namespace monitor {

enum class CommandOutcome { Done, Bad, Quit };

// stop: set when the monitor ends; a wait returns early then.
CommandOutcome runCommand(const std::string& line, const std::atomic<bool>& stop);

}  // namespace monitor

#endif  // SDK4200_MONITOR_COMMANDS_H

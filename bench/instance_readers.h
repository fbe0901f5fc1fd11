// Clients of the instance interface (sdk4200.h) as readers of the blasted
// stream: one that takes its events through the callback form, and one
// that pulls them in batches (sdk4200_next_events) on the thread that waits
// for the run.
//
// The clients are opened once for all runs and connected for each, as the
// thirteen exports' default instance is, so that a run after the first
// finds the pull form's buffers grown and counts what a steady stream costs.
#ifndef SDK4200_BENCH_INSTANCE_READERS_H
#define SDK4200_BENCH_INSTANCE_READERS_H

#include "runs.h"

namespace bench {

// Opens `count` clients of each form; false (all closed again) on failure.
// logDirs: each client writes its log into a directory of its own (named
// after it, in the current directory) instead of the process's daily file.
bool instanceClientsOpen(int count, bool logDirs);
void instanceClientsClose();

// The callback form's client number `client` (0..count-1) as a reader.
SessionMaker instanceCallbackSession(int client);
// The pull form's client number `client`, taking up to `batch` events a call.
SessionMaker instancePullSession(int client, int batch);

}  // namespace bench

#endif  // SDK4200_BENCH_INSTANCE_READERS_H

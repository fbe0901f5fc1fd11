/*
 * Builds the default instance on first use, in static storage whose destructor never runs.
 */
#include "api/instance.h"

#include <new>

Instance& defaultInstance() {
  alignas(Instance) static unsigned char storage[sizeof(Instance)];
  static Instance* instance = new (storage) Instance;
  return *instance;
}

#include "platform/test_points.h"

#include <atomic>

namespace plat {

namespace {

std::atomic<TestPointHook> g_hook{nullptr};

}  // namespace

void setTestPointHook(TestPointHook hook) { g_hook.store(hook); }

void testPoint(TestPoint point) {
  TestPointHook hook = g_hook.load();
  if (hook) hook(point);
}

}  // namespace plat

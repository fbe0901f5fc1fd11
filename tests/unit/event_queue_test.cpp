// The pull form's queue on its own: what it holds back, the order it hands
// events out in, and how long a taken batch's texts stay valid.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/event_queue.h"

namespace {

const EventQueue::Head kStatus{SDK4200_EVENT_MACHINE_STATUS, SDK4200_FORM_JSON, 0, nullptr};
const EventQueue::Head kLinkDown{SDK4200_EVENT_LINK_DOWN, SDK4200_FORM_JSON, 0, "disconnect"};

// A veto already set: the wait for room in a full queue ends at once.
const std::atomic<bool> kNoWait{true};

// As the output thread queues a held-back event: room first, then the push.
bool pushStatus(EventQueue& q, const std::string& text) {
  return q.awaitRoom(&kNoWait) && q.push(kStatus, text.data(), static_cast<int32_t>(text.size()), true);
}

std::string textOf(const sdk4200_event& e) { return std::string(e.text, static_cast<size_t>(e.text_length)); }

}  // namespace

// Held-back events count against the limit until they are handed out, also
// once a take has moved them to the taker's side; handed out in order, from
// both sides.
TEST(EventQueue, HeldBackEventsCountUntilHandedOutAndComeInOrder) {
  EventQueue q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pushStatus(q, "s" + std::to_string(i)));
  EXPECT_FALSE(pushStatus(q, "s4")) << "full";
  // Link events are never held back.
  EXPECT_TRUE(q.push(kLinkDown, "", 0, false));

  sdk4200_event out[64];
  ASSERT_EQ(1, q.take(out, 1, 0));
  EXPECT_EQ("s0", textOf(out[0]));
  EXPECT_TRUE(pushStatus(q, "s4")) << "room for the one handed out";
  EXPECT_FALSE(pushStatus(q, "s5")) << "three still on the taker's side and one queued";

  // The rest of what the first take moved, then what was queued since: a
  // short batch is an emptied queue.
  ASSERT_EQ(5, q.take(out, 64, 0));
  EXPECT_EQ("s1", textOf(out[0]));
  EXPECT_EQ("s3", textOf(out[2]));
  EXPECT_EQ(SDK4200_EVENT_LINK_DOWN, out[3].kind);
  EXPECT_STREQ("disconnect", out[3].reason);
  EXPECT_EQ("s4", textOf(out[4]));
  EXPECT_EQ(0, q.take(out, 64, 0));
}

// A batch's texts, GBK and UTF-8, stay as they were while later pushes grow
// the queue's buffers, until the next take.
TEST(EventQueue, ATakenBatchStaysValidWhileMoreIsQueued) {
  EventQueue q(65536);
  const std::string gbk = "\xD2\xD1 first";  // 已
  ASSERT_TRUE(pushStatus(q, gbk));
  ASSERT_TRUE(pushStatus(q, "second"));
  sdk4200_event out[1];
  ASSERT_EQ(1, q.take(out, 1, 0));
  const std::string filler(4000, 'x');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pushStatus(q, filler));
  EXPECT_EQ(gbk, textOf(out[0]));
  EXPECT_EQ("\xE5\xB7\xB2 first",
            std::string(out[0].text_utf8, static_cast<size_t>(out[0].text_utf8_length)));
  ASSERT_EQ(1, q.take(out, 1, 0));
  EXPECT_EQ("second", textOf(out[0]));
  ASSERT_EQ(1, q.take(out, 1, 0));
  EXPECT_EQ(filler, textOf(out[0]));
}

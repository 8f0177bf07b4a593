#include "base/failure.hpp"
#include "engine/interrupt.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace interrupt = zivodozu::engine::interrupt;

// A cancelled call stops its own work, helpers it passed the flag to
// included, and nothing else in the process.
TEST(Interrupt, ACancelScopeReachesOnlyItsThreadAndTheHelpersItHandsItTo) {
  std::atomic<bool> cancelled{false};
  interrupt::CancelScope scope(cancelled);
  EXPECT_FALSE(interrupt::pending());
  cancelled = true;
  EXPECT_TRUE(interrupt::pending());
  EXPECT_THROW(interrupt::check(), zivodozu::base::Interrupted);

  bool helper_saw = false, stranger_saw = true;
  const std::atomic<bool>* flag = interrupt::cancel_flag();
  std::thread helper([&] {
    interrupt::CancelScope adopted(flag);
    helper_saw = interrupt::pending();
  });
  std::thread stranger([&] {
    interrupt::CancelScope none(static_cast<const std::atomic<bool>*>(nullptr));
    stranger_saw = interrupt::pending();
  });
  helper.join();
  stranger.join();
  EXPECT_TRUE(helper_saw);
  EXPECT_FALSE(stranger_saw);
}

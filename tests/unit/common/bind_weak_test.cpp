#include "common/bind_weak.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace common {
namespace {

struct Target {
  std::string seen;
  void Note(const std::string& text, int times) {
    for (int i = 0; i < times; ++i) seen += text;
  }
};

// The callback reaches the target with the caller's arguments while it lives, owns no share of
// it (a copy stored elsewhere does not keep it alive), and does nothing once it is gone.
TEST(BindWeak, CallsThroughWhileTheTargetLivesAndNeverKeepsItAlive) {
  auto target = std::make_shared<Target>();
  std::function<void(const std::string&, int)> callback = BindWeak(std::weak_ptr(target), &Target::Note);
  auto stored = callback;
  callback("ab", 2);
  stored("c", 1);
  EXPECT_EQ(target->seen, "ababc");
  EXPECT_EQ(target.use_count(), 1);

  std::weak_ptr<Target> watch = target;
  target.reset();
  EXPECT_TRUE(watch.expired());
  callback("never", 1);  // must not touch the destroyed target

  int calls = 0;
  auto other = std::make_shared<Target>();
  auto lambda = BindWeak(std::weak_ptr(other), [&calls](Target&) { ++calls; });
  lambda();
  other.reset();
  lambda();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace common

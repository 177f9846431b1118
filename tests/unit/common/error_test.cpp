#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/result.hpp"

namespace common {
namespace {

TEST(Error, WrapJoinsContextAndCauseAndKeepsTheChain) {
  Error root("connection closed");
  Error mid = Error::Wrap("InvalidStateError", root);
  Error top = Error::Wrap("create offer", mid);
  EXPECT_EQ(top.Text(), "create offer: InvalidStateError: connection closed");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), "InvalidStateError: connection closed");
  EXPECT_EQ(top.Root().Text(), "connection closed");
  EXPECT_EQ(root.Cause(), nullptr);
}

TEST(Error, OutcomeTextIsNilOnSuccess) {
  EXPECT_EQ(OutcomeText(Status{}), "<nil>");
  EXPECT_EQ(OutcomeText(Status{Fail("boom")}), "boom");
}

}  // namespace
}  // namespace common

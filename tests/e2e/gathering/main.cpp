#include <gtest/gtest.h>

#include "private_network.hpp"

// The namespace must be entered before GoogleTest or any test starts a thread.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  e2e::EnterPrivateNetwork();
  return RUN_ALL_TESTS();
}

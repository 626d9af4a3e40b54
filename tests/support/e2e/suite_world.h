#pragma once
// A suite whose world (a desktop, the program and its servers) is made once before its first test
// and dropped after its last: each test starts a program far too slowly to have one of its own.
// The suite's tests and helpers reach the world through the suite's own pointer `world`.

#include <gtest/gtest.h>

namespace tolvrane::e2e {

template <typename World, World*& world>
class SuiteWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
};

}  // namespace tolvrane::e2e

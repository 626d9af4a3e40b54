#pragma once
// One Apache for a whole test suite: started (or taken over, see ApacheServer) before the suite's
// first test, left to the next after its last; each test works in a folder of its own, named
// after it.

#include <gtest/gtest.h>

#include <string>

#include "apache_server.h"

namespace tolvrane::test {

class ApacheSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ApacheServer();
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // "/<name of the running test>".
  static std::string test_folder() {
    return std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static inline ApacheServer* server_ = nullptr;
};

}  // namespace tolvrane::test

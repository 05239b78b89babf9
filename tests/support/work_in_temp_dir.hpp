#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.hpp"

namespace testing_support {

// The adapter library logs to "./tarnbus.log" when it exists: a test program that includes this runs
// in a fresh directory where no such file can be.
class WorkInTempDir : public testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(chdir(dir_.path().c_str()), 0); }

  private:
    TempDir dir_;
};

inline testing::Environment* const kWorkInTempDir = testing::AddGlobalTestEnvironment(new WorkInTempDir);

}  // namespace testing_support

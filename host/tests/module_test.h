// The fixture of the end-to-end tests that run the tool: a registry of the
// test's own with the module registered in it, and a folder for outputs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/tests/e2e_support.h"

namespace vxqt::host::test {

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem = UseFreshRegistryWithModule();
    ASSERT_TRUE(problem.empty()) << problem;
  }
  TempDir m_dir;
};

}  // namespace vxqt::host::test

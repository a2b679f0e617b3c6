// The main of test programs that share one executable without a set-up of their own.
#include <gtest/gtest.h>

#include "select_sources.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!pexil::test::select_sources(argc, argv)) return 1;
  return RUN_ALL_TESTS();
}

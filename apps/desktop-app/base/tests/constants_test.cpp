#include "base/constants.hpp"

#include <gtest/gtest.h>

TEST(Constants, IngestOriginHasItsFixedLength) {
  EXPECT_EQ(tessaryn::constants::ingest_origin.size(), 27u);
}

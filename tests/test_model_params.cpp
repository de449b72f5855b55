// Reading parameter texts as both programs do: numbers are rounded to float the way atof's double is, so the
// toolkit and the command line take the same value from the same text.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/ModelParams.h"
#include "test_util.h"

namespace {

TEST(ParameterText, NumbersRoundAsAtofReadsThem) {
  // Just above the midpoint between 1 and the next float: rounded directly to float it is the next float, through
  // double it is the midpoint and rounds to 1.
  for (const char* text : {"1.0000000596046447753906250000001", "0.95", "3e1", "0x1p-3", "1e-50"}) {
    SCOPED_TRACE(text);
    float value = -1.0f;
    EXPECT_EQ(readNumber("sigma", text, value), "");
    EXPECT_TRUE(testutil::sameBits(value, static_cast<float>(std::atof(text))));
  }
}

TEST(ParameterText, RefusalsLeaveTheValue) {
  float number = 7.0f;
  int count = 7;
  EXPECT_EQ(readNumber("eta", "1e39", number), "eta needs a finite number, not \"1e39\"");
  EXPECT_EQ(readNumber("eta", "0.5 0.5", number), "eta needs a finite number, not \"0.5 0.5\"");
  EXPECT_EQ(readCount("lin solve iters", "2147483648", count),
            "lin solve iters needs a whole number, not \"2147483648\"");
  EXPECT_EQ(readCount("lin solve iters", "0x10", count), "lin solve iters needs a whole number, not \"0x10\"");
  EXPECT_EQ(number, 7.0f);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(readCount("lin solve iters", "2147483647", count), "");
  EXPECT_EQ(count, 2147483647);
}

}  // namespace

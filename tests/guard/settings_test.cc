/*
 * Assigns a fresh settings value to the shared opt and checks five of its defaults.
 */
#include <gtest/gtest.h>

#include "guard/guard.h"

TEST(Settings, Defaults) {
  vexa::opt = vexa::settings{};
  EXPECT_EQ(9, vexa::opt.cmd_width);
  EXPECT_EQ(15, vexa::opt.timeout);
  EXPECT_EQ(8, vexa::opt.offset_digits);
  EXPECT_TRUE(vexa::opt.host_names);
  EXPECT_EQ(vexa::settings::tcp_info_state, vexa::opt.tcp_info);
}

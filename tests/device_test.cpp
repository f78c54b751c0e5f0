#include <gtest/gtest.h>
#include "device/ktx6.h"
TEST(Device, Type) { KTX6 d; EXPECT_EQ(d.DeviceType(), "ktx6"); }

/*
 * Checks that a default-built server configuration uses port 27015.
 */
#include <gtest/gtest.h>

#include "core/config.h"

TEST(ConfigDefaults, PortIsTheGameDefault) { EXPECT_EQ(tf::ServerConfig{}.port, 27015); }

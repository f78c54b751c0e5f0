#include <dlfcn.h>
#include <gtest/gtest.h>
#include "qel/provider.h"
TEST(Load, Opens) { void* h = dlopen(KTX6_PLUGIN_PATH, RTLD_NOW); ASSERT_NE(h, nullptr) << dlerror(); }

// Language support tests.
#include <gtest/gtest.h>

#include "vxtest.h"

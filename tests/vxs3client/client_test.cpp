// placeholder while the process tests are written
#include <gtest/gtest.h>

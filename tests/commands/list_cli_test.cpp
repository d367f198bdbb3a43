#include "harness.h"

#include <gtest/gtest.h>

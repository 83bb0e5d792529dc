#include "high/user.h"
#include "low/base.h"
#include "gtest/gtest.h"
#include "elsewhere/orphan.h"

#include "high/user.h"

#include "elsewhere/orphan.h"
#include "gtest/gtest.h"
#include "low/base.h"

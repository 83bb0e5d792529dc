#include "low/base.h"

#include "testing/helper.h"

// Reaches up: the check must report line 2.
#include "high/user.h"
#include "low/base.h"

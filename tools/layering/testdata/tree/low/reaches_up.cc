// Reaches up: the check must report line 3.
#include "low/base.h"
#include "high/user.h"

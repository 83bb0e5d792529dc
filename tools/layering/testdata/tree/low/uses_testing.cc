// Not a test, so test support is out of reach.
#include "testing/helper.h"

#include "low/base.h"

#include <vector>

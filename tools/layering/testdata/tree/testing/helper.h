#ifndef TESTING_HELPER_H_
#define TESTING_HELPER_H_
#include "low/base.h"
#endif  // TESTING_HELPER_H_

#ifndef HIGH_USER_H_
#define HIGH_USER_H_
#include "low/base.h"
#endif  // HIGH_USER_H_

// Linked into test programs whose tests all run inside a temp container (see the header); not part
// of the testing_support library.
#include "testing/container_environment.h"

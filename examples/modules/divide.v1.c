/* divide, version 1: divides by 3 - k, zero at step 3. */
#define DIVISOR(k) (3 - (k))
#include "divide.h"

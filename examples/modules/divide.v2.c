/* divide, version 2, the fix: divides by 4 - k, never zero for k < 4... and
 * by k beyond. */
#define DIVISOR(k) ((k) < 4 ? 4 - (k) : (k))
#include "divide.h"

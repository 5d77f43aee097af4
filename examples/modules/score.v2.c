/* score, version 2: adds 10 to the score each tick. */
#define VERSION 2
#define STEP 10
#include "score.h"

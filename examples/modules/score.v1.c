/* score, version 1: adds 1 to the score each tick. */
#define VERSION 1
#define STEP 1
#include "score.h"

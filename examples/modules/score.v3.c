/* score, version 3: declares score with 16 bytes instead of 8, which the
 * development host must refuse while version 1's 8-byte score lives. */
#define VERSION 3
#define STEP 100
#define SCORE_BYTES 16
#include "score.h"

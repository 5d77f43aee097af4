/** @file
 * The whole C interface of the Dorv runtime: every header of this folder. */
#ifndef DORV_H
#define DORV_H

#include "version.h"
#include "types.h"
#include "process.h"
#include "convert.h"
#include "condition.h"
#include "report.h"
#include "alloc.h"
#include "vec.h"
#include "hash.h"
#include "map.h"
#include "file.h"
#include "clock.h"
#include "dev_cells.h"
#include "dev_result.h"
#include "dev_watch.h"
#include "dev_frames.h"
#include "dev_poll.h"
#include "dev_reg.h"
#include "shim.h"

#endif

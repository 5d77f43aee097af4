/* A module version without its entry symbol dorv.main, to be refused. */
#include <dorv/dev_module.h>

DORV_MODULE_MANIFEST("dorv-manifest 1\n"
                     "global 8 score\n");

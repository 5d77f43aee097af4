/* A version of score without its entry symbol dorv.main, to be refused
 * (the tests copy it under a name of score). */
#include <dorv/dev_module.h>

DORV_MODULE_MANIFEST(
    "dorv-manifest 2\n"
    "module score\n"
    "global 8 score\n");

/* Heap groups whose type names are long, as the generated names of nested
 * generic types can be: 200 live blocks, each of a type of its own whose
 * name is 12 KiB of text, 2.4 MB of names in all. It prints "noted", then
 * waits for a line on standard input and ends. */
#include <dorv/dev_reg.h>
#include <dorv/process.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { types = 200, name_len = 12 * 1024 };

static char names[types][name_len];
static char blocks[types][64];

int main(int argc, char** argv) {
    dorv_rt_init(argc, argv);
    for (int k = 0; k < types; ++k) {
        memset(names[k], 'T', name_len);
        char head[16];
        const int n = snprintf(head, sizeof head, "Type%03d<", k);
        memcpy(names[k], head, (size_t)n);
        dorv_dev_reg_note((uint64_t)(uintptr_t)blocks[k], sizeof blocks[k], 0, names[k], name_len);
    }
    dorv_write_stdout("noted\n", 6);
    char line[8];
    if (fgets(line, sizeof line, stdin) == NULL) line[0] = 0;
    dorv_exit(0);
}

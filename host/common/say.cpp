/*
 * Formats a message into a fixed buffer, cutting longer text, and prints it with a prefix.
 */
#include "common/say.h"

#include <cstdarg>
#include <cstdio>

namespace dorv::host {

void say(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "dorv-host: %s\n", text);
}

}  // namespace dorv::host

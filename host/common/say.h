// The host's one way to speak: every message of dorv-host goes to standard
// error, so that the program's standard output passes through unchanged.
#pragma once

namespace dorv::host {

// Message on standard error, prefixed "dorv-host: ".
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dorv::host

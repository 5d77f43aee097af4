/** @file
 * The version of this runtime and of its tools, defined here and nowhere
 * else: the build reads these three lines for the packages it installs,
 * and dorv-host and dorv-resident print them with --version.
 *
 * A compiled module may test them at compile time, for example
 * `#if DORV_VERSION_MAJOR == 0 && DORV_VERSION_MINOR < 2`. */
#ifndef DORV_VERSION_H
#define DORV_VERSION_H

/** Raised for a change that breaks code compiled against an older one. */
#define DORV_VERSION_MAJOR 0
/** Raised for new entry points and services. */
#define DORV_VERSION_MINOR 1
/** Raised for fixes that change no interface. */
#define DORV_VERSION_PATCH 0

/** @cond internal */
#define DORV_VERSION_TEXT_(major, minor, patch) #major "." #minor "." #patch
#define DORV_VERSION_TEXT_OF_(major, minor, patch) DORV_VERSION_TEXT_(major, minor, patch)
/** @endcond */
/** The three numbers as a string literal, "MAJOR.MINOR.PATCH". */
#define DORV_VERSION_TEXT \
    DORV_VERSION_TEXT_OF_(DORV_VERSION_MAJOR, DORV_VERSION_MINOR, DORV_VERSION_PATCH)

#endif

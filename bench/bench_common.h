/* Small helpers shared by the benchmark's C programs (raw_loop.c,
 * login_load.c, ftp_get.c). Each program is still compiled on its own with
 * cc -O2; this header sits next to them. */
#ifndef QUILL_BENCH_COMMON_H
#define QUILL_BENCH_COMMON_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

/* Seconds on the monotonic clock. */
static inline double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* User plus system seconds in `r`. */
static inline double cpu(const struct rusage* r)
{
    return r->ru_utime.tv_sec + r->ru_utime.tv_usec / 1e6 + r->ru_stime.tv_sec + r->ru_stime.tv_usec / 1e6;
}

/* This process's own CPU seconds so far. */
static inline double cpu_seconds(void)
{
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return cpu(&r);
}

/* Runs the calling process on `cpu_index` only; `who` prefixes the warning
 * printed when the system refuses. */
static inline void pin_to(int cpu_index, const char* who)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_index, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "%s: ", who);
        perror("sched_setaffinity");
    }
}

/* `text` as a whole decimal number from `lo` to `hi`; anything else ends the
 * program with a message (prefixed by `who`) and the usage exit code 64. */
static inline long number(const char* text, const char* what, long lo, long hi, const char* who)
{
    char* end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        fprintf(stderr, "%s: %s must be a number from %ld to %ld, not '%s'\n", who, what, lo, hi, text);
        exit(64);
    }
    return v;
}

/* Replaces every byte of `text` that is not printable ASCII with '?', so
 * that a peer's bytes cannot garble the one-line reports. */
static inline void make_printable(char* text)
{
    for (char* p = text; *p; p++)
        if ((unsigned char)*p < 0x20 || (unsigned char)*p > 0x7e)
            *p = '?';
}

#endif

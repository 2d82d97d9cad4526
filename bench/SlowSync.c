/* A stand-in for a board's SD card, preloaded into a bench (LD_PRELOAD): every fsync and
 * fdatasync of the process is counted and takes PELLINDROW_SLOW_SYNC_MS longer (15 ms
 * when unset; 0 just counts). The bench reads the count through
 * pellindrow_slow_sync_count() and the time its callers waited for them (the pause
 * included) through pellindrow_sync_wait_ns(), both looked up with dlsym.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static atomic_long syncs;
static atomic_long syncWaitNs;

static long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void pause_as_a_card_would(void)
{
    static long ms = -1;
    if (ms < 0) {
        const char* text = getenv("PELLINDROW_SLOW_SYNC_MS");
        ms = text ? atol(text) : 15;
    }
    if (ms <= 0)
        return;
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

/* Pauses as a card would, runs the real call and adds the time both took: the time
 * the caller waited for its sync. */
static int timed(int (*real)(int), int fd)
{
    const long start = now_ns();
    pause_as_a_card_would();
    const int result = real(fd);
    atomic_fetch_add(&syncWaitNs, now_ns() - start);
    return result;
}

__attribute__((visibility("default"))) long pellindrow_slow_sync_count(void)
{
    return atomic_load(&syncs);
}

__attribute__((visibility("default"))) long pellindrow_sync_wait_ns(void)
{
    return atomic_load(&syncWaitNs);
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    atomic_fetch_add(&syncs, 1);
    return timed(real, fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    atomic_fetch_add(&syncs, 1);
    return timed(real, fd);
}

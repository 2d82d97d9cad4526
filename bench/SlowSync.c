/* A stand-in for a board's SD card, preloaded into a bench (LD_PRELOAD): every fsync and
 * fdatasync of the process is counted and takes PELLINDROW_SLOW_SYNC_MS longer (15 ms
 * when unset; 0 just counts). The bench reads the count through
 * pellindrow_slow_sync_count(), looked up with dlsym.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static atomic_long syncs;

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

__attribute__((visibility("default"))) long pellindrow_slow_sync_count(void)
{
    return atomic_load(&syncs);
}

__attribute__((visibility("default"))) int fsync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    atomic_fetch_add(&syncs, 1);
    pause_as_a_card_would();
    return real(fd);
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    atomic_fetch_add(&syncs, 1);
    pause_as_a_card_would();
    return real(fd);
}

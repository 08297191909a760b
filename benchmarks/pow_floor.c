/* The pow floor of a workload: preloaded into a process (LD_PRELOAD), this
 * library passes every call of pow on to the C library's and, while
 * recording, keeps its arguments; replay then calls the C library's pow on
 * the recorded arguments back to back, as fast as the calls go. What a
 * workload spends beyond the replay is everything but pow.
 *
 *   cc -O2 -shared -fPIC pow_floor.c -o pow_floor.so -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

typedef double (*pow_fn)(double, double);

static pow_fn real_pow;
static double *args;  /* x0, y0, x1, y1, ... */
static size_t count, capacity;
static int recording;

static pow_fn the_pow(void) {
    if (!real_pow)
        real_pow = (pow_fn)dlsym(RTLD_NEXT, "pow");
    return real_pow;
}

double pow(double x, double y) {
    if (recording) {
        if (count == capacity) {
            size_t more = capacity ? 2 * capacity : (size_t)1 << 20;
            double *grown = realloc(args, 2 * more * sizeof(double));
            if (!grown)
                abort();
            args = grown;
            capacity = more;
        }
        args[2 * count] = x;
        args[2 * count + 1] = y;
        ++count;
    }
    return the_pow()(x, y);
}

/* Starts a new recording (on) or ends it (off). */
void pow_floor_record(int on) {
    if (on)
        count = 0;
    recording = on;
}

size_t pow_floor_count(void) { return count; }

/* Seconds of thread CPU time for one replay of every recorded call (the
 * fastest of `repeats`). */
double pow_floor_replay(int repeats) {
    pow_fn p = the_pow();
    double best = -1.0;
    volatile double sink = 0.0;
    for (int r = 0; r < repeats; ++r) {
        struct timespec t0, t1;
        double sum = 0.0;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (size_t i = 0; i < count; ++i)
            sum += p(args[2 * i], args[2 * i + 1]);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        sink = sum;
        double s = (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
        if (best < 0.0 || s < best)
            best = s;
    }
    (void)sink;
    return best;
}

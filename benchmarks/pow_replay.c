/* Replays recorded pow calls (see pow_floor.c) back to back in the process
 * that loads it, so that the replay and the work it is compared with run
 * side by side, under the same conditions of the machine.
 *
 *   cc -O2 -shared -fPIC pow_replay.c -o pow_replay.so -lm
 */
#include <math.h>
#include <stddef.h>
#include <time.h>

/* Seconds of thread CPU time for one pass over the n calls whose arguments
 * are xy[0], xy[1], xy[2], ... */
double pow_replay(const double *xy, size_t n) {
    struct timespec t0, t1;
    volatile double sink;
    double sum = 0.0;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (size_t i = 0; i < n; ++i)
        sum += pow(xy[2 * i], xy[2 * i + 1]);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    sink = sum;
    (void)sink;
    return (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec);
}

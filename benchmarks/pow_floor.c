/* The pow floor of a workload: preloaded into a process (LD_PRELOAD), this
 * library passes every call of pow on to the C library's and, while
 * recording, keeps its arguments (pow_floor_args); pow_replay.c then calls
 * the C library's pow on them back to back, as fast as the calls go. What a
 * workload spends beyond the replay is everything but pow.
 *
 *   cc -O2 -shared -fPIC pow_floor.c -o pow_floor.so -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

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

/* The recorded arguments: x0, y0, x1, y1, ... (pow_floor_count pairs). */
const double *pow_floor_args(void) { return args; }

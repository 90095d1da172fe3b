// Preloaded by the tests of a wall clock stepped while the station waits: a
// step of the clock as root would make with date(1), without touching the
// machine's clock. While the file named by OV_SHIM_CLOCK_STEP_FILE exists,
// the wall clock reads OV_SHIM_CLOCK_STEP_SECONDS (default -86400: back a
// day) away from the true one; removing the file steps it back again.
//
// Waits against an absolute wall-clock deadline follow the step as the
// kernel's do: a wait that began before a step back of a day ends a day
// later. (A library that fixes the deadline when the wait begins cannot show
// this.) Covered: sem_timedwait, sem_clockwait, pthread_cond_timedwait (taken
// as a condition on the default wall clock) and pthread_cond_clockwait on
// CLOCK_REALTIME; waits on the monotonic clock pass straight through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// How often the trigger file is looked for, and the longest slice a
// wall-clock wait sleeps before it reads the (maybe stepped) clock again.
#define CHECK_NANOS 5000000LL
#define SLICE_NANOS 2000000LL

static int64_t RawNanos(clockid_t clock)
{
    struct timespec t;
    syscall(SYS_clock_gettime, clock, &t);
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int64_t StepNanos(void)
{
    const char* seconds = getenv("OV_SHIM_CLOCK_STEP_SECONDS");
    return (int64_t)(seconds != NULL ? atoll(seconds) : -86400LL) * 1000000000LL;
}

// The wall clock's distance from the true one now, in nanoseconds.
static int64_t OffsetNanos(void)
{
    static int64_t lastCheck = INT64_MIN;
    static int64_t offset = 0;
    const int64_t now = RawNanos(CLOCK_MONOTONIC);
    const int64_t last = __atomic_load_n(&lastCheck, __ATOMIC_ACQUIRE);
    if (last != INT64_MIN && now - last < CHECK_NANOS)
        return __atomic_load_n(&offset, __ATOMIC_ACQUIRE);
    const char* file = getenv("OV_SHIM_CLOCK_STEP_FILE");
    const int64_t value = file != NULL && access(file, F_OK) == 0 ? StepNanos() : 0;
    __atomic_store_n(&offset, value, __ATOMIC_RELEASE);
    __atomic_store_n(&lastCheck, now, __ATOMIC_RELEASE);
    return value;
}

static int IsWallClock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

static int64_t WallNanos(void)
{
    return RawNanos(CLOCK_REALTIME) + OffsetNanos();
}

static int64_t ToNanos(const struct timespec* t)
{
    return (int64_t)t->tv_sec * 1000000000LL + t->tv_nsec;
}

static struct timespec FromNanos(int64_t nanos)
{
    struct timespec t = {(time_t)(nanos / 1000000000LL), (long)(nanos % 1000000000LL)};
    return t;
}

int clock_gettime(clockid_t clock, struct timespec* t)
{
    const long rc = syscall(SYS_clock_gettime, clock, t);
    if (rc == 0 && IsWallClock(clock))
        *t = FromNanos(ToNanos(t) + OffsetNanos());
    return (int)rc;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    (void)tz;
    const int64_t now = WallNanos();
    tv->tv_sec = (time_t)(now / 1000000000LL);
    tv->tv_usec = (suseconds_t)(now % 1000000000LL / 1000);
    return 0;
}

time_t time(time_t* out)
{
    const time_t now = (time_t)(WallNanos() / 1000000000LL);
    if (out != NULL)
        *out = now;
    return now;
}

// Polls the semaphore until the stepped wall clock passes the deadline.
static int SemWaitUntilWall(sem_t* sem, const struct timespec* deadline)
{
    for (;;) {
        if (sem_trywait(sem) == 0)
            return 0;
        const int64_t left = ToNanos(deadline) - WallNanos();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        const struct timespec pause = FromNanos(left < 200000 ? left : 200000);
        nanosleep(&pause, NULL);
    }
}

int sem_timedwait(sem_t* sem, const struct timespec* deadline)
{
    return SemWaitUntilWall(sem, deadline);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* deadline)
{
    if (IsWallClock(clock))
        return SemWaitUntilWall(sem, deadline);
    typedef int (*Real)(sem_t*, clockid_t, const struct timespec*);
    static Real real = NULL;
    if (real == NULL)
        real = (Real)dlsym(RTLD_NEXT, "sem_clockwait");
    return real(sem, clock, deadline);
}

typedef int (*CondClockWait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

static CondClockWait RealCondClockWait(void)
{
    static CondClockWait real = NULL;
    if (real == NULL)
        real = (CondClockWait)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    return real;
}

// One monotonic slice of a wall-clock wait; a slice that ends before the
// deadline is a spurious wake-up, which every caller must allow for.
static int CondWaitUntilWall(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    const int64_t left = ToNanos(deadline) - WallNanos();
    if (left <= 0)
        return ETIMEDOUT;
    const struct timespec until = FromNanos(RawNanos(CLOCK_MONOTONIC) + (left < SLICE_NANOS ? left : SLICE_NANOS));
    const int rc = RealCondClockWait()(cond, mutex, CLOCK_MONOTONIC, &until);
    if (rc != ETIMEDOUT)
        return rc;
    return ToNanos(deadline) <= WallNanos() ? ETIMEDOUT : 0;
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* deadline)
{
    return CondWaitUntilWall(cond, mutex, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const struct timespec* deadline)
{
    if (IsWallClock(clock))
        return CondWaitUntilWall(cond, mutex, deadline);
    return RealCondClockWait()(cond, mutex, clock, deadline);
}

/* A wall clock that tests can move: loaded with LD_PRELOAD into a process they start, it adds the
 * number of seconds written in the file named by PAPYREL_FAKE_CLOCK_FILE (read on every call, so
 * the test may change it while the process runs) to CLOCK_REALTIME, time() and gettimeofday().
 * Monotonic clocks are untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
/* glibc declares gettimeofday's first argument never null, which would let the compiler drop the
 * guard below; callers may pass null (the kernel's contract allows it), so our definition is
 * compiled against a prototype of our own. */
#define gettimeofday papyrel_glibc_gettimeofday
#include <sys/time.h>
#undef gettimeofday
#include <time.h>
#include <unistd.h>

static long long fake_offset(void) {
  const char* path = getenv("PAPYREL_FAKE_CLOCK_FILE");
  if (path == NULL) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {0};
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? strtoll(text, NULL, 10) : 0;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*) = NULL;
  if (real == NULL) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  int result = real(id, ts);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += fake_offset();
  return result;
}

int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  int result = clock_gettime(CLOCK_REALTIME, &ts);
  (void)tz;
  if (result == 0 && tv != NULL) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return result;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}

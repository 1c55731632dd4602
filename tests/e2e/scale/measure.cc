// vexa_measure: runs a program and reports its peak memory.
//
//   vexa_measure OUT ERR -- PROGRAM [ARG...]
//
// PROGRAM runs with standard input on /dev/null, standard output in the file
// OUT and standard error in ERR. When it has ended, one line goes to standard
// output: "status=N peak_kb=N ms=N" (N of status is the exit code, or 128 +
// the signal). The peak is the resident set high-water mark that wait4
// reports; since PROGRAM is forked from this small process, the memory of
// whoever started the measurement does not count.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: vexa_measure OUT ERR -- PROGRAM [ARG...]\n");
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    perror("vexa_measure");
    return 2;
  }
  long long start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in, 0) != 0 || dup2(out, 1) != 1 || dup2(err, 2) != 2) _exit(127);
    execv(argv[4], argv + 4);
    _exit(127);
  }
  int st;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &st, 0, &ru) != pid) {
    perror("vexa_measure");
    return 2;
  }
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  printf("status=%d peak_kb=%ld ms=%lld\n", status, ru.ru_maxrss, now_ms() - start);
  return 0;
}

// The pool of collection workers: how many a pass may use, and threads that
// live from the first parallel pass to the end of the run, each running the
// pass's job once per pass.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "guard/guard.h"
#include "proc/proc.h"

namespace vexa {

namespace {

constexpr int default_workers_max = 16;
// A worker's stack: collection needs a few pages of buffers per call (a
// full listing runs in 32 KB), far from the 8 MB default that sixteen
// workers would reserve. Sanitizer builds grow every frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t worker_stack_size = 1024 * 1024;
#else
constexpr size_t worker_stack_size = 128 * 1024;
#endif

// The pool and its pass, with one owner: made by the first parallel pass,
// its members all under lock (the thread that starts a pass writes the
// pass's members and the thread list, the workers read them and count
// themselves off). It lives as long as the process: it is never
// destroyed, since the workers still wait on it while the program exits.
// A child forked later starts a pool of its own.
struct pool_state {
  std::mutex lock;
  std::condition_variable wake;  // a pass has started
  std::condition_variable done;  // a worker has finished its job
  std::vector<pthread_t> threads;
  unsigned long pass_number = 0;  // bumped for every pass
  int pass_workers = 0;           // workers that take part in it
  int pass_unfinished = 0;
  void (*pass_job)(int worker) = nullptr;
};
pool_state* pool = nullptr;

// Whether this thread's current work may be given up; the fatal path that
// asks knows no context.
thread_local bool abandonable = false;  // each worker marks its own work
// Whether a worker gave its process up in this attempt: set by any worker,
// read and cleared by the thread that runs the pass, without a lock.
std::atomic<bool> gave_up{false};

// The guard's fatal_escape: a worker collecting a process leaves it by an
// exception; a shared table being read (under its lock, half built) or
// anything else ends the run as before.
void escape_to_pass() {
  if (!abandonable || in_shared_read()) return;
  abandonable = false;
  gave_up.store(true);
  throw pass_abandoned{};
}

// Blocks SIGALRM in the calling thread: a guarded call's alarm must reach
// the thread that made it (the guard lets it through there), never one
// that is collecting or waiting.
void block_alarm(sigset_t* saved) {
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm_only, saved);
}

void* worker_main(void* arg);

// Starts one worker with a small stack; false when the system refuses it.
bool start_worker(int worker) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, worker_stack_size);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, worker_main,
                          reinterpret_cast<void*>(static_cast<intptr_t>(worker)));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pool->threads.push_back(thread);
  return true;
}

// Under a limit on the address space, every worker's allocator arena
// (each reserves 64 MB of it) would soon exhaust it: the workers then share
// the main one.
void limit_arenas() {
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
}

void worker_loop(int worker) {
  block_alarm(nullptr);
  unsigned long seen = 0;
  for (;;) {
    void (*job)(int);
    {
      std::unique_lock<std::mutex> hold(pool->lock);
      pool->wake.wait(hold, [&] { return pool->pass_number != seen; });
      seen = pool->pass_number;
      if (worker >= pool->pass_workers) continue;
      job = pool->pass_job;
    }
    // The standard containers a job fills throw when memory runs out; on a
    // worker that would end the run through terminate, with its own lines
    // beside the first fatal message. It ends the run as every other
    // allocation failure does.
    try {
      job(worker);
    } catch (const std::bad_alloc&) {
      no_space("%s: no space for a collection worker's records\n", progname);
    }
    std::lock_guard<std::mutex> hold(pool->lock);
    if (--pool->pass_unfinished == 0) pool->done.notify_one();
  }
}

void* worker_main(void* arg) {
  worker_loop(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

}  // namespace

void allow_abandon(bool allowed) { abandonable = allowed; }
void mark_abandoned() { gave_up.store(true); }
bool abandoned() { return gave_up.load(); }
void clear_abandoned() { gave_up.store(false); }

int configured_workers() {
  if (const char* env = getenv("VEXA_WORKERS")) {
    char* end;
    long n = strtol(env, &end, 10);
    if (*env >= '0' && *env <= '9' && !*end && n >= 1)
      return n > max_workers ? max_workers : static_cast<int>(n);
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  if (n < 1) n = 1;
  return n > default_workers_max ? default_workers_max : n;
}

void return_pass_memory() {
  if (pool) malloc_trim(0);
}

int run_on_workers(int n, void (*job)(int worker)) {
  sigset_t saved;
  block_alarm(&saved);
  if (!pool) {
    pool = new pool_state;
    limit_arenas();
    fatal_escape = escape_to_pass;
    // A child forked later has none of the threads: it starts a pool of its
    // own when it needs one.
    static bool registered = false;
    if (!registered) pthread_atfork(nullptr, nullptr, [] { pool = nullptr; });
    registered = true;
  }
  std::vector<pthread_t>& threads = pool->threads;
  std::unique_lock<std::mutex> hold(pool->lock);
  // A thread the system refuses leaves the pass to the ones there are.
  while (static_cast<int>(threads.size()) < n)
    if (!start_worker(static_cast<int>(threads.size()))) break;
  if (static_cast<int>(threads.size()) < n) n = static_cast<int>(threads.size());
  if (n == 0) {
    hold.unlock();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return 0;
  }
  pool->pass_job = job;
  pool->pass_workers = n;
  pool->pass_unfinished = n;
  pool->pass_number++;
  pool->wake.notify_all();
  pool->done.wait(hold, [] { return pool->pass_unfinished == 0; });
  hold.unlock();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return n;
}

}  // namespace vexa

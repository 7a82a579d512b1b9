#include "update/update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/c_ptr.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/spawn_guard.h"
#include "https/ossl_owners.h"
#include "https/trusted_roots.h"
#include "update/http_client.h"
#include "update/identity.h"
#include "update/local_files.h"
#include "update/subscriptions.h"

extern char **environ;

namespace {

constexpr size_t VERSION_OUTPUT_MAX = 256;

struct update_row {
  const char *local;    // below the data directory
  const char *content;  // path on the server
  const char *digest;
  mode_t mode;
};

// Checked in this order on every tick; "rules/user.txt" is never downloaded.
const update_row RULE_ROWS[] = {
    {"rules/quillmere.txt", "/quillmere.txt", "/quillmere.txt.md5", 0644},
    {"rules/daily.txt", "/daily.txt", "/daily.txt.md5", 0644},
    {"rules/qm.dat", "/qm.dat", "/qm.dat.md5", 0644},
};
constexpr mode_t PROGRAM_MODE = 0755;

struct update_state {
  update_settings settings;
  std::string identity;
  int first_delay_seconds = 0;
  int period_seconds = 0;
  bool enabled = false;
  sigset_t start_mask;  // the calling thread's mask before update_init
};
update_state gupdate;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

std::string directory_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int fsync_directory(const std::string &directory) {
  unique_fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return -1;
  return fsync(fd.get());
}

// The steps after a download that matched: final mode, the -v check for a
// program, the rename and the directory's own sync. 0, or a negative step.
int install(unique_fd fd, const std::string &temp, const char *local_path, mode_t mode,
            update_kind kind) {
  if (fchmod(fd.get(), mode) != 0) return -1;
  // The image must be closed before it can be run ("text file busy").
  if (fd.close() != 0) return -2;
  if (kind == UPDATE_PROGRAM && !program_answers_version(temp.c_str())) return -3;
  if (rename(temp.c_str(), local_path) != 0) return -4;
  if (fsync_directory(directory_of(local_path)) != 0) {
    log_printf(LEVEL_WARNING, "update: fsync of %s failed: %s\n", directory_of(local_path).c_str(),
               strerror(errno));
  }
  return 0;
}

void log_failed(const char *local_path, int code, const std::string &online,
                const std::string &downloaded) {
  log_printf(LEVEL_ERROR, "update failed: %s, code: %d, online md5: %s, download md5: %s\n",
             local_path, code, online.c_str(), downloaded.c_str());
}

void arm_timer(int first_delay_seconds, int period_seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = first_delay_seconds;
  timer.it_interval.tv_sec = period_seconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

sigset_t timer_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  return set;
}

// What the update loop waits for: its timer, and SIGHUP (reload the rules).
sigset_t loop_signals() {
  sigset_t set = timer_signal();
  sigaddset(&set, SIGHUP);
  return set;
}

bool have_subscription_file(const std::string &data_path) {
  const std::string path = data_path + "/" + SUBSCRIPTIONS_FILE;
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A list server is not this installation's own: it is told the program's
// name and version (the User-Agent line), not the device's hardware address.
std::string subscription_headers(const std::string &identity) {
  const size_t end = identity.find("\r\n");
  if (identity.compare(0, 11, "User-Agent:") != 0 || end == std::string::npos) return "";
  return identity.substr(0, end + 2);
}

// Replaces the process image with the program file and the same arguments.
// The timer and a pending tick would survive exec, so both go first, and the
// new image starts with the signal mask this process started with. Returns
// only when exec failed, with the timer armed again.
void restart_in_place() {
  const update_settings &s = gupdate.settings;
  arm_timer(0, 0);
  // A pending SIGHUP would end the new image before it blocks the signal.
  const sigset_t alarm = loop_signals();
  const timespec no_wait{0, 0};
  while (sigtimedwait(&alarm, nullptr, &no_wait) > 0) {
  }
  fflush(nullptr);
  // The listening socket is close-on-exec: it stays open, and serving, if
  // exec fails.
  pthread_sigmask(SIG_SETMASK, &gupdate.start_mask, nullptr);
  execv(s.program_path.c_str(), s.argv);
  const int error = errno;
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  log_printf(LEVEL_ERROR, "update: restart of %s failed: %s\n", s.program_path.c_str(),
             strerror(error));
  arm_timer(gupdate.period_seconds, gupdate.period_seconds);
}

// One tick: every rule row, then the program row. Returns the kind to restart
// for, or -1 for none.
int check_all() {
  const update_settings &s = gupdate.settings;
  x509_store_ptr roots(X509_STORE_new());
  if (!roots || trusted_roots_load(s.data_path.c_str(), roots.get()) != 0) return -1;
  http_client_options options;
  options.roots = roots.get();
  options.headers = gupdate.identity.c_str();
  options.ttl = s.ttl;

  int rules_changed = 0;
  {
    const std::string headers = subscription_headers(gupdate.identity);
    http_client_options list_options = options;
    list_options.headers = headers.c_str();
    subscription_env env;
    env.options = &list_options;
    env.data_path = s.data_path;
    env.limit = s.rule_limit;
    env.clock.hour_s = s.subscription_hour_s > 0 ? s.subscription_hour_s : 3600;
    if (check_subscriptions(env, static_cast<int64_t>(time(nullptr))) > 0) rules_changed = 1;
  }
  if (!s.rule_server.empty()) {
    for (const update_row &row : RULE_ROWS) {
      const std::string local = s.data_path + "/" + row.local;
      const std::string url = "https://" + s.rule_server + row.content;
      const std::string digest = "https://" + s.rule_server + row.digest;
      rules_changed |= check_update(options, url.c_str(), digest.c_str(), local.c_str(), row.mode,
                                    s.rule_limit, UPDATE_RULES);
    }
  }
  if (!s.download_server.empty() && !s.program_path.empty()) {
    const std::string base = "https://" + s.download_server + "/downloads/" + QM_BUILD_ARCH;
    const std::string digest = base + ".md5";
    if (check_update(options, base.c_str(), digest.c_str(), s.program_path.c_str(), PROGRAM_MODE,
                     s.program_limit, UPDATE_PROGRAM) == 1)
      return UPDATE_PROGRAM;
  }
  return rules_changed ? UPDATE_RULES : -1;
}

}  // namespace

bool is_version_line(std::string_view text) {
  // Digits in dot-separated groups, then one line end: "3.5.9.1\n".
  if (text.size() < 2 || text.back() != '\n') return false;
  text.remove_suffix(1);
  bool digit_before = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

bool program_answers_version(const char *image) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char *const args[] = {const_cast<char *>(image), const_cast<char *>("-v"), nullptr};
  // The child holds the engine's sockets until it has been waited for below.
  const spawn_guard guard;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, image, &actions, &attributes, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  write_end.reset();
  if (spawned != 0) return false;

  std::string output;
  const time_t deadline = time(nullptr) + VERSION_CHECK_TIMEOUT_S;
  bool timed_out = false;
  for (;;) {
    const time_t now = time(nullptr);
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(deadline - now) * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = true;
      break;
    }
    char buffer[128];
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    if (output.size() > VERSION_OUTPUT_MAX) break;
  }
  if (timed_out || output.size() > VERSION_OUTPUT_MAX) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 1 && is_version_line(output);
}

int check_update(const http_client_options &options, const char *url, const char *digest_url,
                 const char *local_path, mode_t mode, int64_t limit, update_kind kind) {
  std::string body;
  if (http_get(options, digest_url, &body, DIGEST_FILE_LIMIT) != 200) return 0;
  // "digest" or "digest  name", as md5sum writes it.
  const std::string online = body.substr(0, MD5_TEXT_LENGTH);
  if (!is_digest_text(online)) return 0;
  const std::string local = md5_of_file(local_path);
  if (!local.empty() && equal_ignoring_case(local, online)) return 0;
  log_printf(LEVEL_ERROR, "update detect: %s, online md5: %s, local md5: %s\n", local_path,
             online.c_str(), local.c_str());

  std::string temp;
  unique_fd fd(create_temp_beside(local_path, &temp));
  if (!fd) {
    log_printf(LEVEL_ERROR, "update: cannot create a file beside %s: %s\n", local_path,
               strerror(errno));
    log_failed(local_path, HTTP_FILE_FAILED, online, "");
    return 0;
  }
  const int code = http_download(options, url, fd.get(), limit);
  std::string downloaded;
  if (code == 200 && fsync(fd.get()) == 0) downloaded = md5_of_fd(fd.get());
  if (code == 200 && !downloaded.empty() && equal_ignoring_case(downloaded, online)) {
    const int step = install(std::move(fd), temp, local_path, mode, kind);
    if (step == 0) {
      log_printf(LEVEL_ERROR, "update success: %s\n", local_path);
      return 1;
    }
    if (step == -3) log_printf(LEVEL_ERROR, "update: %s does not run\n", temp.c_str());
  }
  log_failed(local_path, code, online, downloaded);
  unlink(temp.c_str());
  return 0;
}

void update_init(int first_delay_seconds, int period_seconds, const update_settings &settings) {
  gupdate.settings = settings;
  gupdate.first_delay_seconds = first_delay_seconds;
  gupdate.period_seconds = period_seconds;
  gupdate.identity = device_identity(settings.version.c_str(), QM_BUILD_ARCH);
  // The rules directory and any missing parent, as "mkdir -p" would.
  const std::string rules = settings.data_path + "/rules";
  for (size_t slash = rules.find('/', 1);; slash = rules.find('/', slash + 1)) {
    const std::string part = rules.substr(0, slash);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      log_printf(LEVEL_ERROR, "update: cannot create %s: %s\n", part.c_str(), strerror(errno));
      break;
    }
    if (slash == std::string::npos) break;
  }

  const sigset_t waited = loop_signals();
  pthread_sigmask(SIG_BLOCK, &waited, &gupdate.start_mask);
  sigdelset(&gupdate.start_mask, SIGALRM);
  sigdelset(&gupdate.start_mask, SIGHUP);
  gupdate.enabled = !settings.rule_server.empty() || !settings.download_server.empty() ||
                    have_subscription_file(settings.data_path);
  if (gupdate.enabled) arm_timer(first_delay_seconds, period_seconds);
}

int update_loop() {
  if (!gupdate.enabled)
    log_printf(LEVEL_ERROR,
               "update: no rule server, no download server and no subscription, updates are off\n");
  const sigset_t waited = loop_signals();
  for (;;) {
    int received = 0;
    if (sigwait(&waited, &received) != 0) return -1;
    if (received == SIGHUP) {
      log_printf(LEVEL_ERROR, "reload by SIGHUP\n");
      if (gupdate.settings.reload_rules == nullptr || !gupdate.settings.reload_rules("SIGHUP"))
        log_printf(LEVEL_ERROR, "reload: not available, the rules stay\n");
      // Subscriptions added since start begin with the next tick.
      if (!gupdate.enabled && have_subscription_file(gupdate.settings.data_path)) {
        gupdate.enabled = true;
        arm_timer(gupdate.first_delay_seconds, gupdate.period_seconds);
      }
      continue;
    }
    if (received != SIGALRM || !gupdate.enabled) continue;
    const int restart = check_all();
    if (restart == UPDATE_PROGRAM) {
      log_printf(LEVEL_ERROR, "reboot by program update\n");
      if (gupdate.settings.daemon) {
        // The new image sets itself up with a supervisor of its own.
        if (gupdate.settings.supervisor_pid > 0) kill(gupdate.settings.supervisor_pid, SIGUSR1);
        sleep(1);
      }
      restart_in_place();
    } else if (restart == UPDATE_RULES && gupdate.settings.reload_rules != nullptr &&
               gupdate.settings.reload_rules("rules update")) {
      // The new rules are built beside the running ones and swapped in:
      // no connection is dropped.
      log_printf(LEVEL_ERROR, "reload by rules update\n");
    } else if (restart == UPDATE_RULES) {
      log_printf(LEVEL_ERROR, "reboot by rules update\n");
      if (gupdate.settings.daemon) {
        // The supervisor starts a new working process, which loads the new
        // rules. _exit: the proxy threads are still running.
        sleep(1);
        fflush(nullptr);
        _exit(0);
      }
      restart_in_place();
    }
  }
}

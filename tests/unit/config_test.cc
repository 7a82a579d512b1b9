// Command line, paths, logging, the ring log and the invariant checks; the
// command line also on the built binary.
#include "quillmere/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libgen.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "quillmere/event_sets.h"
#include "quillmere/startup.h"
#include "quillmere/worker.h"

namespace {

namespace fs = std::filesystem;

const char USAGE[] =
    "Quillmere By Tembrin & Olvast v3.5.9.1\n\nUSAGE:\n  quillmere [options] [arguments...]\n\n"
    "OPTIONS:\n  -p value        listen port, default value is 3000\n  -l value        log level "
    "(0:DEBUG, 1:INFO, 2:AD, 3:WARNING, 4:ERROR), default value is ERROR\n  -c value        "
    "thread count, default value is the number of cpus\n  -b value        data path, default "
    "value is './data'\n  -d              run as daemon mode\n  -v              show version\n  "
    "-h              show help\n\nADVANCED:\n  --ipv6          enable ipv6, works for ipv6 nat "
    "mode\n  --video | -e    video mode, load video rules only\n  --ttl value     ttl mode, set "
    "the socket ttl when connect to remote host. default value is 0 (disable)\n"
    "  --intercept value  https hosts intercepted for a client that trusts the local CA:\n"
    "                  all (every host) or named (the hosts the rules name), default all\n\n";

std::string canonical(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) ? std::string(real) : path;
}

// Owns mutable copies of the arguments: the option parser reorders argv.
struct arg_vector {
  std::vector<std::string> storage;
  std::vector<char *> argv;

  explicit arg_vector(std::vector<std::string> args) : storage(std::move(args)) {
    storage.insert(storage.begin(), "quillmere");
    for (std::string &s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(storage.size()); }
};

config_result parse(arg_vector &args) {
  return config_from_command_line(args.argc(), args.argv.data());
}

int32_t processor_default() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  int32_t threads = n < 1 ? 1 : static_cast<int32_t>(n);
  return threads < 3 ? threads * 2 : threads;
}

// The data directory beside the test program (what /proc/self/exe gives).
std::string default_data_path() { return canonical(QM_BINARY_DIR "/tests") + "/data"; }

// A temporary directory removed with the fixture.
class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = canonical(pattern);
  }
  void TearDown() override {
    ring_log_close();
    fs::remove_all(dir_);
  }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
};

void write_file(const std::string &path, const std::string &content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- settled values ----

TEST(Config, Defaults) {
  arg_vector args({});
  ASSERT_EQ(parse(args), CONFIG_RUN);
  EXPECT_EQ(gconfig.port, 3000);
  EXPECT_EQ(gconfig.log_level, 4);
  EXPECT_EQ(gconfig.thread_count, processor_default());
  EXPECT_EQ(gconfig.daemon, 0);
  EXPECT_EQ(gconfig.ttl, 0);
  EXPECT_EQ(gconfig.video, 0);
  EXPECT_EQ(gconfig.ipv6, 0);
  EXPECT_EQ(gconfig.supervisor_pid, 0);
  EXPECT_EQ(gconfig.argv, args.argv.data());
  EXPECT_EQ(std::string(gconfig.program_path), canonical(QM_BINARY_DIR "/tests/config_test"));
  EXPECT_EQ(std::string(gconfig.data_path), default_data_path());
  EXPECT_EQ(std::string(gconfig.work_path), fs::current_path().string());
}

TEST(Config, OptionsTable) {
  struct row {
    std::vector<std::string> args;
    uint16_t port = 3000;
    int32_t log_level = 4;
    int32_t threads = -1;        // -1: the processor-based default
    std::string data_path = {};  // empty: the default beside the program
    int32_t daemon = 0;
    uint8_t ttl = 0, video = 0, ipv6 = 0;
  };
  const std::string long_path = "/" + std::string(299, 'd');
  const row rows[] = {
      {.args = {"-p", "8080"}, .port = 8080},
      {.args = {"-p", "1"}, .port = 1},
      {.args = {"-p", "65535"}, .port = 65535},
      {.args = {"-p", "+443"}, .port = 443},
      {.args = {"-p", "0080"}, .port = 80},
      {.args = {"--ttl", "300"}, .ttl = 44},
      {.args = {"--ttl=64"}, .ttl = 64},
      {.args = {"-c", "1"}, .threads = 2},
      {.args = {"-c", "2"}, .threads = 4},
      {.args = {"-c", "3"}, .threads = 3},
      {.args = {"-c", "16"}, .threads = 16},
      {.args = {"-c", "0"}},
      {.args = {"-c", "-5"}},
      {.args = {"-c", "many"}},
      {.args = {"-l", "0"}, .log_level = 0},
      {.args = {"-l", "2"}, .log_level = 2},
      {.args = {"-l", "4"}, .log_level = 4},
      {.args = {"-b", "/opt/filter/"}, .data_path = "/opt/filter"},
      {.args = {"-b", "/opt/filter//"}, .data_path = "/opt/filter/"},
      {.args = {"-b", "relative/dir"}, .data_path = "relative/dir"},
      {.args = {"-b", "/"}},
      {.args = {"-b", ""}},
      {.args = {"-b", "/first", "-b", ""}, .data_path = "/first"},
      {.args = {"-b", long_path}, .data_path = long_path.substr(0, 255)},
      {.args = {"-e"}, .video = 1},
      {.args = {"--video"}, .video = 1},
      {.args = {"--ipv6"}, .ipv6 = 1},
      {.args = {"-d"}, .daemon = 1},
      {.args = {"extra", "-p", "81", "words"}, .port = 81},
      {.args = {"-ed", "-p1", "-c5"}, .port = 1, .threads = 5, .daemon = 1, .video = 1},
  };
  for (const row &r : rows) {
    std::string joined;
    for (const std::string &a : r.args) joined += a + " ";
    SCOPED_TRACE(joined);
    arg_vector args(r.args);
    ASSERT_EQ(parse(args), CONFIG_RUN);
    EXPECT_EQ(gconfig.port, r.port);
    EXPECT_EQ(gconfig.log_level, r.log_level);
    EXPECT_EQ(gconfig.thread_count, r.threads == -1 ? processor_default() : r.threads);
    EXPECT_EQ(std::string(gconfig.data_path),
              r.data_path.empty() ? default_data_path() : r.data_path);
    EXPECT_EQ(gconfig.daemon, r.daemon);
    EXPECT_EQ(gconfig.ttl, r.ttl);
    EXPECT_EQ(gconfig.video, r.video);
    EXPECT_EQ(gconfig.ipv6, r.ipv6);
  }
}

TEST(Config, HelpAndVersionStopWithExit1) {
  struct row {
    std::vector<std::string> args;
    std::string out;
  };
  const row rows[] = {
      {{"-h"}, USAGE}, {{"--help"}, USAGE}, {{"-x"}, USAGE},       {{"--bogus"}, USAGE},
      {{"-p"}, USAGE}, {{"--ttl"}, USAGE},  {{"-v"}, "3.5.9.1\n"}, {{"-v", "-h"}, "3.5.9.1\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    arg_vector args(r.args);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args), CONFIG_EXIT_1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
  }
}

// A -p that is not a port from 1 to 65535 and a -l that is not a level from 0
// to 4 end the program with one line naming the option, as a bad option does.
TEST(Config, OutOfRangeValuesStopWithExit1) {
  const std::vector<std::string> rows[] = {
      {"-p", "abc"},   {"-p", "70000"}, {"-p", "0"},
      {"-p", "-1"},    {"-p", ""},      {"-p", "80x"},
      {"-p", " 80"},   {"-p", "65536"}, {"-p99999999999999999999"},
      {"-l", "debug"}, {"-l", "5"},     {"-l", "9"},
      {"-l", "-1"},    {"-l", "1.5"},   {"-p", "81", "-l", "7"},
  };
  for (const std::vector<std::string> &r : rows) {
    std::string joined;
    for (const std::string &a : r) joined += a + " ";
    SCOPED_TRACE(joined);
    arg_vector args(r);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args), CONFIG_EXIT_1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const char option = joined.find("-l") != std::string::npos ? 'l' : 'p';
    EXPECT_NE(err.find(std::string("for -") + option + ":"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
  }
}

TEST(Config, ParsingCanBeRepeated) {
  arg_vector first({"-p", "81", "-e"});
  ASSERT_EQ(parse(first), CONFIG_RUN);
  ASSERT_EQ(gconfig.port, 81);
  arg_vector second({"-c", "7"});
  ASSERT_EQ(parse(second), CONFIG_RUN);
  EXPECT_EQ(gconfig.port, 3000) << "every parse starts from the defaults";
  EXPECT_EQ(gconfig.video, 0);
  EXPECT_EQ(gconfig.thread_count, 7);
}

// ---- program path search without /proc/self/exe ----

class ProgramPath : public TempDirTest {};

TEST_F(ProgramPath, SearchOrder) {
  fs::create_directory(path("bin"));
  fs::create_directory(path("plain"));
  fs::create_directory(path("bin/qm-dir"));
  write_file(path("bin/qm-probe"), "#!/bin/sh\n", 0755);
  write_file(path("plain/qm-probe"), "not a program\n", 0644);
  write_file(path("bin/qm-plain"), "not a program\n", 0644);
  const std::string long_element = "/" + std::string(250, 'p');

  struct row {
    std::string name;
    const char *path_env;
    std::string expected;
  };
  const std::string bin = path("bin"), plain = path("plain");
  const std::string first_then_bin = "/nonexistent:" + plain + ":" + bin;
  const std::string with_slash = bin + "/";
  const std::string too_long = long_element + ":" + bin;
  const row rows[] = {
      {"qm-probe", first_then_bin.c_str(), bin + "/qm-probe"},
      {"qm-probe", with_slash.c_str(), bin + "/qm-probe"},
      {"qm-probe", too_long.c_str(), bin + "/qm-probe"},
      {"qm-probe", nullptr, ""},
      {"qm-probe", "", ""},
      {"qm-plain", bin.c_str(), ""},
      {"qm-dir", bin.c_str(), ""},
      {bin + "/../bin/qm-probe", nullptr, bin + "/qm-probe"},
      {bin + "/missing", bin.c_str(), ""},
      {"", bin.c_str(), ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name + " PATH=" + (r.path_env ? r.path_env : "(unset)"));
    char out[256] = "stale";
    EXPECT_EQ(program_path_from_name(r.name.c_str(), r.path_env, out), !r.expected.empty());
    EXPECT_EQ(std::string(out), r.expected);
  }
}

// ---- the built binary ----

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};

std::string read_all(int fd) {
  std::string text;
  char block[4096];
  ssize_t n;
  while ((n = read(fd, block, sizeof block)) > 0) text.append(block, n);
  return text;
}

// Runs the built proxy (through the emulator in a cross build) with a time
// limit of 10 s.
run_result run_binary(const std::vector<std::string> &args) {
  const std::string binary = QM_BINARY_DIR "/quillmere";
  std::vector<std::string> words;  // the emulator's command line, in a cross build
  std::istringstream emulator(QM_TEST_EMULATOR);
  for (std::string word; emulator >> word;) words.push_back(word);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  FILE *err_file = tmpfile();
  if (err_file == nullptr) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(fileno(err_file), STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(const_cast<char *>(binary.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    alarm(10);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  run_result result;
  result.out = read_all(pipe_fds[0]);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  rewind(err_file);
  result.err = read_all(fileno(err_file));
  fclose(err_file);
  return result;
}

TEST(Binary, VersionAndUsage) {
  struct row {
    std::vector<std::string> args;
    std::string out;
  };
  const row rows[] = {
      {{"-v"}, "3.5.9.1\n"}, {{"-h"}, USAGE}, {{"--help"}, USAGE},
      {{"--nope"}, USAGE},   {{"-q"}, USAGE}, {{"-p"}, USAGE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    run_result result = run_binary(r.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, r.out);
  }
}

TEST(Binary, BadPortOrLevelEndsBeforeStarting) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  const row rows[] = {
      {{"-p", "abc"}, "quillmere: invalid value 'abc' for -p: a number from 1 to 65535\n"},
      {{"-p", "70000"}, "quillmere: invalid value '70000' for -p: a number from 1 to 65535\n"},
      {{"-l", "9"}, "quillmere: invalid value '9' for -l: a number from 0 to 4\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    run_result result = run_binary(r.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "") << "nothing started, nothing logged";
    EXPECT_EQ(result.err, r.err);
  }
}

// ---- level-gated log ----

TEST(Log, LevelGating) {
  struct row {
    int32_t configured;
    std::string shown;
  };
  const row rows[] = {{4, "E"}, {0, "DIAWE"}, {3, "WE"}, {5, ""}, {100, ""}, {-1, "DIAWE"}};
  const int saved_level = glog.level;
  const int saved_daemon = glog.to_syslog;
  glog.to_syslog = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.configured);
    glog.level = r.configured;
    int evaluated = 0;
    testing::internal::CaptureStdout();
    // "%.0s" prints nothing; the comma expression counts the evaluations.
    log_printf(LEVEL_DEBUG, "D%.0s", (++evaluated, ""));
    log_printf(LEVEL_INFO, "I%.0s", (++evaluated, ""));
    log_printf(LEVEL_AD, "A%.0s", (++evaluated, ""));
    log_printf(LEVEL_WARNING, "W%.0s", (++evaluated, ""));
    log_printf(LEVEL_ERROR, "E%.0s", (++evaluated, ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.shown);
    EXPECT_EQ(evaluated, static_cast<int>(r.shown.size()))
        << "arguments of suppressed messages are not evaluated";
  }
  glog.level = saved_level;
  glog.to_syslog = saved_daemon;
}

// ---- ring log ----

class RingLog : public TempDirTest {
 protected:
  std::string ring() const { return path("ring_qm_log"); }
  std::string old() const { return path("ring_qm_log_old"); }
  int open_ring() { return ring_log_open_at(ring().c_str(), old().c_str(), 0); }
};

TEST_F(RingLog, AbsentFileLeavesItOffAndWritesNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_ring(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ring_log_fd(), -1);
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(ring())) << "the program never creates the ring log";
  EXPECT_EQ(ring_log_printf("dropped %d\n", 1), 0);
}

TEST_F(RingLog, CopiesOldRunThenOverwritesInPlace) {
  std::string previous;
  for (int i = 0; previous.size() < 10000; i++) previous += "line " + std::to_string(i) + "\n";
  previous.resize(10000);
  write_file(ring(), previous);

  const mode_t saved_umask = umask(022);
  testing::internal::CaptureStderr();
  const int fd = open_ring();
  umask(saved_umask);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ring log started\n");
  EXPECT_EQ(read_file(old()), previous) << "all 10,000 bytes are kept in the old copy";
  EXPECT_EQ(fs::status(old()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write)
      << "the copy holds the clients' URLs: the owner's alone";

  const std::string header = "new_ring_log pid=" + std::to_string(getpid()) + "\n";
  EXPECT_EQ(ring_log_printf("second %s\n", "line"), 12);
  const std::string expected_start = header + "second line\n";
  std::string now = read_file(ring());
  ASSERT_EQ(now.size(), 10000u) << "the file is neither truncated nor appended to";
  EXPECT_EQ(now.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(now.substr(expected_start.size()), previous.substr(expected_start.size()))
      << "bytes beyond the new run's lines keep their old content";
}

TEST_F(RingLog, LongMessageIsWrittenWhole) {
  write_file(ring(), "");
  testing::internal::CaptureStderr();
  ASSERT_GE(open_ring(), 0);
  testing::internal::GetCapturedStderr();
  const std::string header = "new_ring_log pid=" + std::to_string(getpid()) + "\n";
  for (size_t length : {4095u, 4096u, 10000u}) {
    SCOPED_TRACE(length);
    const std::string before = read_file(ring());
    const std::string body(length - 1, 'q');
    EXPECT_EQ(ring_log_printf("%s\n", body.c_str()), static_cast<int>(length));
    EXPECT_EQ(read_file(ring()), before + body + "\n");
  }
}

TEST_F(RingLog, SymlinkAtRingPathIsNotFollowed) {
  const std::string target = path("target");
  write_file(target, "must stay");
  fs::create_symlink(target, ring());
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_ring(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "save old ring log failed err=-2\n");
  EXPECT_EQ(ring_log_fd(), -1);
  EXPECT_EQ(ring_log_printf("nothing\n"), 0);
  EXPECT_EQ(read_file(target), "must stay");
}

TEST_F(RingLog, SymlinkAtOldPathDoesNotRedirectTheCopy) {
  const std::string victim = path("victim");
  write_file(victim, "precious");
  write_file(ring(), "previous run\n");
  fs::create_symlink(victim, old());
  testing::internal::CaptureStderr();
  ASSERT_GE(open_ring(), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(old()));
  EXPECT_EQ(read_file(old()), "previous run\n");
}

TEST_F(RingLog, UntrustedFilesAreRefused) {
  // A hard link to a file of the proxy's own user: writing would overwrite
  // the other name's file.
  const std::string victim = path("victim");
  write_file(victim, "precious");
  ASSERT_EQ(link(victim.c_str(), ring().c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_ring(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "save old ring log failed err=-2\n");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(old()), "") << "nothing of the linked file is copied";
  fs::remove(ring());

  // A file some other user created.
  if (geteuid() != 0) GTEST_SKIP() << "a file of another owner needs root to make";
  write_file(ring(), "planted\n", 0666);
  ASSERT_EQ(chown(ring().c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_ring(), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ring_log_fd(), -1);
  EXPECT_EQ(read_file(ring()), "planted\n");
}

TEST_F(RingLog, StaysWithinItsBoundAndWraps) {
  constexpr uint32_t bound = 256;
  // A file found longer than the bound is cut to it, and so is its copy.
  write_file(ring(), std::string(1000, 'o'));
  testing::internal::CaptureStderr();
  ASSERT_GE(ring_log_open_at(ring().c_str(), old().c_str(), 0, bound), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(old()), std::string(bound, 'o'));
  EXPECT_EQ(read_file(ring()).size(), bound);

  for (int i = 0; i < 100; i++) ring_log_printf("message %03d\n", i);
  const std::string now = read_file(ring());
  EXPECT_EQ(now.size(), bound) << "the ring never grows past its bound";
  EXPECT_NE(now.find("message 099\n"), std::string::npos) << "the newest line is kept";
  EXPECT_EQ(now.find("message 000\n"), std::string::npos) << "the oldest were overwritten";
  EXPECT_EQ(now.find("mess"), now.find("message "))
      << "a message that would pass the end starts again at offset 0, whole";

  // A message longer than the whole ring keeps its start.
  ring_log_printf("%s\n", std::string(bound * 2, 'z').c_str());
  EXPECT_EQ(read_file(ring()), std::string(bound, 'z'));
}

TEST_F(RingLog, UnwritableRingLogStaysOff) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  write_file(ring(), "x", 0444);
  EXPECT_EQ(open_ring(), -1);
  EXPECT_FALSE(fs::exists(old()));
}

TEST_F(RingLog, SaveOldResults) {
  EXPECT_EQ(ring_log_save_old_at(ring().c_str(), old().c_str(), 0), -2) << "no ring log";
  EXPECT_EQ(ring_log_save_old_at(ring().c_str(), path("no/such/dir").c_str(), 0), -1);
  write_file(ring(), "abc");
  EXPECT_EQ(ring_log_save_old_at(ring().c_str(), old().c_str(), 0), 0);
  EXPECT_EQ(read_file(old()), "abc");
  fs::remove(ring());
  fs::create_directory(ring());
  EXPECT_EQ(ring_log_save_old_at(ring().c_str(), old().c_str(), 0), -2) << "not a regular file";
}

using RingLogDeathTest = RingLog;

TEST_F(RingLogDeathTest, PlantedFifoDoesNotStallTheStart) {
  ASSERT_EQ(mkfifo(ring().c_str(), 0666), 0);
  EXPECT_EXIT(
      {
        alarm(5);  // a blocking open would end the child with SIGALRM
        int fd = open_ring();
        _exit(fd == -1 ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}

// ---- invariants ----

TEST(InvariantDeathTest, AssertionText) {
  EXPECT_DEATH(QM_ASSERT(1 + 1 == 3, SRC_PROXY),
               "^Assertion failed: 1 \\+ 1 == 3 \\(src/quillmere/proxy: TestBody: [0-9]+\\)\n");
}

constexpr int FATAL_CHECK_LINE = __LINE__ + 5;
void fatal_check_on_stderr(int value) {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the log goes to standard output
  glog.to_syslog = 0;
  glog.level = 4;
  QM_FATAL_CHECK(value < 0);
}

TEST(InvariantDeathTest, FatalCheckLogsLineAndExits1) {
  EXPECT_EXIT(fatal_check_on_stderr(1), testing::ExitedWithCode(1),
              "^assert failed line=" + std::to_string(FATAL_CHECK_LINE) + "\n$");
}

// ---- descriptor limit ----

TEST(Startup, RaiseFdLimitReportsTheLimitInForce) {
  const int got = raise_fd_limit();
  struct rlimit now {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_GT(got, 0);
  EXPECT_EQ(static_cast<rlim_t>(got), now.rlim_cur);
  if (now.rlim_max >= static_cast<rlim_t>(FD_LIMIT_WANTED)) {
    // Either 131070 was granted, or the soft limit was raised to the hard one.
    EXPECT_TRUE(got == FD_LIMIT_WANTED || now.rlim_cur == now.rlim_max);
  }
}

// A process started with its standard descriptors closed: no socket may get
// descriptor 0, which the engine reads as "no socket".
int socket_after_closing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) close(fd);
  hold_standard_descriptors();
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  const bool held = fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0 && fcntl(2, F_GETFD) >= 0;
  _exit(held && sock > 2 ? 0 : 1);
}

TEST(StartupDeathTest, ClosedStandardDescriptorsAreHeldOnTheNullDevice) {
  EXPECT_EXIT(socket_after_closing_standard_descriptors(), testing::ExitedWithCode(0), "");
}

// ---- daemon supervisor ----

TEST(SupervisorBackoff, DoublesToTheCapAndRestartsAfterASteadyRun) {
  restart_backoff backoff{supervisor_timing{}, 1000};
  struct row {
    int64_t run_ms;
    int64_t wait_ms;
  };
  const row rows[] = {
      {5, 1000},       {5, 2000},  {5, 4000},  {5, 8000},       {5, 16000},
      {5, 32000},      {5, 60000}, {5, 60000}, {599999, 60000}, {600000, 1000},
      {1200000, 1000}, {30, 2000}, {30, 4000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.run_ms);
    EXPECT_EQ(backoff.after_run(r.run_ms), r.wait_ms);
  }
}

// What the supervised work functions below write, one line per start:
// "<monotonic ms> <pid>\n".
std::string g_starts_path;
int g_quick_ends = 0;  // starts that exit at once before one that stays up

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Appends this start; returns how many starts there were before it.
int record_start() {
  const int before = static_cast<int>(
      std::count_if(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(g_starts_path)),
                    std::istreambuf_iterator<char>(), [](char c) { return c == '\n'; }));
  const std::string line = std::to_string(now_ms()) + " " + std::to_string(getpid()) + "\n";
  const int fd = open(g_starts_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    (void)!write(fd, line.data(), line.size());
    close(fd);
  }
  return before;
}

int quick_ends_then_stays() {
  if (record_start() < g_quick_ends) _exit(3);
  for (;;) pause();
}

int stays_and_ignores_sigterm() {
  signal(SIGTERM, SIG_IGN);
  record_start();
  for (;;) pause();
}

// Takes SIGHUP as the working process does (blocked, then waited for) and
// notes each one in "<starts>.hup".
int counts_reloads() {
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hup, nullptr);
  record_start();
  for (int received = 0;;) {
    if (sigwait(&hup, &received) != 0) continue;
    const int fd = open((g_starts_path + ".hup").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      (void)!write(fd, "h", 1);
      close(fd);
    }
  }
}

struct start_line {
  int64_t ms;
  pid_t pid;
};

std::vector<start_line> read_starts() {
  std::vector<start_line> starts;
  std::ifstream in(g_starts_path);
  start_line line{};
  while (in >> line.ms >> line.pid) starts.push_back(line);
  return starts;
}

std::vector<start_line> wait_for_starts(size_t count) {
  for (int i = 0; i < 500; ++i) {  // at most 10 s
    std::vector<start_line> starts = read_starts();
    if (starts.size() >= count) return starts;
    usleep(20000);
  }
  return read_starts();
}

bool process_gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class Supervisor : public TempDirTest {
 protected:
  // Runs supervise(work) in a child of the test; returns its pid.
  pid_t start(int (*work)(), const supervisor_timing &timing) {
    g_starts_path = path("starts");
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);  // a supervisor that never stops ends the test with SIGALRM
      _exit(supervise(work, timing));
    }
    return pid;
  }
  // The supervisor's exit status once it ended, -1 when it ended otherwise.
  static int wait_exit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST_F(Supervisor, RestartsWithBackoffAndStopsTheWorkerOnSigterm) {
  g_quick_ends = 3;
  supervisor_timing timing{
      .first_delay_ms = 40, .max_delay_ms = 100, .steady_run_ms = 60000, .stop_grace_ms = 5000};
  const pid_t supervisor = start(quick_ends_then_stays, timing);
  const std::vector<start_line> starts = wait_for_starts(4);
  ASSERT_EQ(starts.size(), 4u);
  // Waits of 40, 80 and then 100 ms (the cap) lie between the starts.
  EXPECT_GE(starts[1].ms - starts[0].ms, 40);
  EXPECT_GE(starts[2].ms - starts[1].ms, 80);
  EXPECT_GE(starts[3].ms - starts[2].ms, 100);
  for (size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_TRUE(process_gone(starts[i].pid));

  const pid_t worker = starts[3].pid;
  ASSERT_FALSE(process_gone(worker));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), SIGTERM);
  EXPECT_TRUE(process_gone(worker)) << "the working process ends before the supervisor";
  EXPECT_EQ(read_starts().size(), 4u) << "nothing is started after the stop";
}

TEST_F(Supervisor, SigintDuringTheBackoffStopsAtOnce) {
  g_quick_ends = 1000;
  supervisor_timing timing{.first_delay_ms = 20000};
  const pid_t supervisor = start(quick_ends_then_stays, timing);
  ASSERT_EQ(wait_for_starts(1).size(), 1u);
  usleep(100000);  // the worker has ended; the supervisor waits 20 s
  const int64_t before = now_ms();
  ASSERT_EQ(kill(supervisor, SIGINT), 0);
  EXPECT_EQ(wait_exit(supervisor), SIGINT);
  EXPECT_LT(now_ms() - before, 10000) << "the wait does not delay the stop";
  EXPECT_EQ(read_starts().size(), 1u);
}

TEST_F(Supervisor, SighupGoesToTheWorkerWhichStaysUp) {
  const pid_t supervisor = start(counts_reloads, supervisor_timing{});
  ASSERT_EQ(wait_for_starts(1).size(), 1u);
  const std::string hups = path("starts") + ".hup";
  for (int sent = 1; sent <= 2; ++sent) {
    ASSERT_EQ(kill(supervisor, SIGHUP), 0);
    std::string seen;
    for (int i = 0; i < 250 && seen.size() < static_cast<size_t>(sent); ++i) {
      usleep(20000);
      std::ifstream in(hups);
      seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(seen, std::string(static_cast<size_t>(sent), 'h'));
  }
  EXPECT_EQ(read_starts().size(), 1u) << "the same working process, not a restart";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), SIGTERM);
}

TEST_F(Supervisor, WorkerThatIgnoresSigtermIsKilledAfterTheGrace) {
  supervisor_timing timing{.stop_grace_ms = 300};
  const pid_t supervisor = start(stays_and_ignores_sigterm, timing);
  const std::vector<start_line> starts = wait_for_starts(1);
  ASSERT_EQ(starts.size(), 1u);
  usleep(100000);  // the worker ignores SIGTERM by now
  const int64_t before = now_ms();
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), SIGTERM);
  EXPECT_GE(now_ms() - before, 300);
  EXPECT_TRUE(process_gone(starts[0].pid));
}

TEST_F(Supervisor, SigusrFromTheWorkerEndsItWithoutARestart) {
  g_quick_ends = 0;
  const pid_t supervisor = start(quick_ends_then_stays, supervisor_timing{.first_delay_ms = 20});
  ASSERT_EQ(wait_for_starts(1).size(), 1u);
  ASSERT_EQ(kill(supervisor, SIGUSR1), 0);
  EXPECT_EQ(wait_exit(supervisor), SIGUSR1);
  usleep(100000);
  EXPECT_EQ(read_starts().size(), 1u) << "nothing is started after it";
  const pid_t worker = read_starts()[0].pid;
  kill(worker, SIGKILL);
}

// What `quillmere -d` makes of what its pipe says.
TEST(WaitFirstStart, WordEndOrSilence) {
  struct row {
    const char *name;
    const char *written;  // null: nothing, the write end stays open
    bool close_it;
    first_start want;
  } rows[] = {
      {"listening", "L", false, FIRST_START_SERVING},
      {"failed", "F", true, FIRST_START_FAILED},
      {"every holder ended without a word", "", true, FIRST_START_FAILED},
      {"an unknown word", "?", true, FIRST_START_FAILED},
      {"silence", nullptr, false, FIRST_START_PENDING},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    if (r.written && *r.written) {
      ASSERT_EQ(write(fds[1], r.written, 1), 1);
    }
    if (r.close_it) close(fds[1]);
    EXPECT_EQ(wait_first_start(fds[0], 200), r.want);
    close(fds[0]);
    if (!r.close_it) close(fds[1]);
  }
}

// ---- proxy engine start ----

// Starts the engine on a port of the kernel's choice in a child (its threads
// stay there) and ends it with 0 when proxy_start succeeded, 1 when it failed.
void start_engine_and_exit(int32_t threads, bool thread_creation_fails) {
  gconfig.port = 0;
  gconfig.ipv6 = 0;
  gconfig.thread_count = threads;
  log_configure(LEVEL_ERROR, false);
  if (thread_creation_fails) {
    // A stack no system can map: every pthread_create fails.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (SIZE_MAX / 2) & ~static_cast<size_t>(0xfffff));
    pthread_setattr_default_np(&attr);
  }
  _exit(proxy_start() == 0 ? 0 : 1);
}

TEST(ProxyStartDeathTest, FailsWhenItsThreadsCannotStart) {
  EXPECT_EXIT(start_engine_and_exit(2, false), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(start_engine_and_exit(2, true), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(start_engine_and_exit(MAX_THREAD_COUNT + 1, false), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(start_engine_and_exit(0, false), testing::ExitedWithCode(1), "");
}

}  // namespace

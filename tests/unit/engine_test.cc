// The proxy engine without namespaces: sockets, the session reference
// protocol and its deferred release, the read worker on socket pairs, the
// writer's handling of outputs that meet, and the accept loop out of
// descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adblock/adblock.h"
#include "common/ks_string.h"
#include "common/settings.h"
#include "common/spawn_guard.h"
#include "http/filter_request.h"
#include "http/replies.h"
#include "quillmere/accept_pause.h"
#include "quillmere/config.h"
#include "quillmere/direct.h"
#include "quillmere/event_sets.h"
#include "quillmere/limits.h"
#include "quillmere/listener.h"
#include "quillmere/live_filter.h"
#include "quillmere/peer_io.h"
#include "quillmere/read_worker.h"
#include "quillmere/reclaim.h"
#include "quillmere/response_pipeline.h"
#include "quillmere/session.h"
#include "quillmere/session_life.h"
#include "quillmere/socket.h"
#include "quillmere/upstream.h"
#include "quillmere/worker.h"
#include "quillmere/write_worker.h"

// Failures name the results.
void PrintTo(read_result result, std::ostream *os) { *os << read_result_name(result); }
// GoogleTest looks these overloads up through the namespace of the enum they print, so they stand
// in the global namespace, ahead of the anonymous one. Moved inside it they would no longer be
// found, and a failed comparison would print a bare number.
void PrintTo(write_result result, std::ostream *os) { *os << write_result_name(result); }
void PrintTo(connect_result result, std::ostream *os) { *os << connect_result_name(result); }

namespace {

// A half's state, mode and last reason for going direct, for failure messages.
std::string half_text(const proxy &half) {
  // The text is written into this local array. Building the std::string below copies it before the
  // array goes out of scope, so the returned value points at nothing local.
  char mode[HALF_MODE_TEXT_SIZE];
  return std::string(proxy_state_name(half.state)) + " mode " +
         half_mode_text(half_mode(&half), mode, sizeof mode) + " why " +
         direct_reason_name(half.why);
}

// Counts the directory entries as they come, including ".", ".." and the descriptor opendir itself
// uses, so a process with three open descriptors yields 6. That constant surplus does not matter
// because callers compare two counts with each other. The result is -1 when the directory cannot
// be opened.
int open_descriptor_count() {
  int count = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Gives the port the kernel picked for a socket that was bound to port 0. The address comes back
// in network byte order, hence ntohs; without it, port 8080 would read as 36895 on a little-endian
// machine.
uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  return ntohs(address.sin_port);
}

// A port nothing listens on: bound once, then released.
uint16_t free_port() {
  // The port field keeps the 0 from the value initialisation, which makes bind choose an unused
  // port. The socket never listens, so once it is closed a connection to that port on the loopback
  // address meets no listener.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  const uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

// Reads one integer socket option. The value starts at 0 and a failing getsockopt leaves it there,
// so 0 means either that the option is off or that it could not be read.
int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

// The configuration and the log settings are globals shared by all tests in the process, so they
// are put back before each test here. The connection count must start at 0: bare_session adds one
// to it, and several tests compare it with absolute values.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glog.level = 5;
    gconfig.ttl = 0;
    gconfig.ipv6 = 0;
    gconfig.https_enabled = 0;
    gconfig.total_conn = 0;
  }
};

// --- sockets ---------------------------------------------------------------

TEST_F(EngineTest, ConnectThatFailsAtOnceLeavesNoDescriptor) {
  // The count is taken before the loop, and the loop runs twenty times, so a descriptor lost on
  // each failing call would show as a difference of 20 rather than disappear in noise.
  const int before = open_descriptor_count();
  // A value that is neither a descriptor nor the usual -1. Finding it unchanged afterwards proves
  // that a failed connect does not write to the caller's variable at all, not even an error mark.
  int fd = -7;
  // TCP to a multicast group is refused by the local stack at once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(socket_connect("224.0.0.1", 80, &fd), CONNECT_FAILED);
  EXPECT_EQ(fd, -7) << "no descriptor is stored on failure";
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(EngineTest, RefusalThatArrivesLaterIsThePendingError) {
  int fd = -1;
  const connect_result rc = socket_connect("127.0.0.1", free_port(), &fd);
  if (rc == CONNECT_FAILED) GTEST_SKIP() << "this kernel refuses loopback connections at once";
  ASSERT_EQ(rc, CONNECT_IN_PROGRESS);
  pollfd p{fd, POLLOUT, 0};
  // A connect under way reports its outcome by making the socket writable, for a refusal as well
  // as for success. Only after this wait does the socket's pending error tell which of the two it
  // was.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // Reading the pending error also clears it in the kernel, so it is fetched once into a variable
  // and used for both the emulator check and the final comparison.
  const int error = socket_get_error(fd);
  close(fd);
  constexpr int HOST_ECONNREFUSED = 111;  // x86-64 and arm, not mips (146)
  // All three conditions are needed for the skip. On a target whose ECONNREFUSED is 146, an
  // emulator may hand over the host's 111, and that one case is excused. A different wrong number,
  // or 111 without an emulator, still fails the test.
  if (QM_UNDER_EMULATOR && ECONNREFUSED != HOST_ECONNREFUSED && error == HOST_ECONNREFUSED) {
    GTEST_SKIP() << "qemu-user hands SO_ERROR over from the host untranslated (" << error
                 << " where this target's ECONNREFUSED is " << ECONNREFUSED << ")";
  }
  EXPECT_EQ(error, ECONNREFUSED);
}

TEST_F(EngineTest, ConnectToListenerStartsNonBlockingWithOptions) {
  // A TTL unlike the common system defaults, so that reading 17 back from the socket can come only
  // from the configuration. The second half of the test sets the mode to 0 and expects the default
  // instead.
  gconfig.ttl = 17;
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  int fd = -1;
  const connect_result rc = socket_connect("127.0.0.1", bound_port(listener), &fd);
  // Both results are accepted because the kernel may finish a loopback handshake within the call
  // or after it. Nothing accepts on the listener here; its backlog is enough for the client's side
  // to connect.
  EXPECT_TRUE(rc == CONNECT_DONE || rc == CONNECT_IN_PROGRESS) << connect_result_name(rc);
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TTL), 17);
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0)
      << "given once the connection outlives its first response";
  close(fd);

  // TTL mode 0 leaves the system's default alone.
  gconfig.ttl = 0;
  // The default is taken from a fresh socket instead of being written down as a number, because it
  // is a system setting that differs between machines.
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  const int system_default = int_option(plain, IPPROTO_IP, IP_TTL);
  close(plain);
  ASSERT_GE(socket_connect("127.0.0.1", bound_port(listener), &fd), 0);
  EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TTL), system_default);
  close(fd);
  close(listener);
}

// Accepting sets no option on an accepted socket: the kernel hands
// the listener's own to it.
TEST_F(EngineTest, AcceptedSocketsCarryKeepAliveAndNoDelayFromTheListener) {
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  int client = -1;
  ASSERT_GE(socket_connect("127.0.0.1", bound_port(listener), &client), 0);
  EXPECT_NE(int_option(client, IPPROTO_TCP, TCP_NODELAY), 0);
  pollfd p{listener, POLLIN, 0};
  // The listener is still blocking as socket_listen returns it, so the test first waits, with a
  // time limit, until a connection is queued. An accept on an empty queue would hang the test.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  sockaddr_storage from{};
  const int accepted = socket_accept(listener, &from);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(fcntl(accepted, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(int_option(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_KEEPIDLE), KEEPALIVE_IDLE_S);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_KEEPINTVL), KEEPALIVE_INTERVAL_S);
  EXPECT_EQ(int_option(accepted, IPPROTO_TCP, TCP_KEEPCNT), KEEPALIVE_PROBES);
  EXPECT_NE(int_option(accepted, IPPROTO_TCP, TCP_NODELAY), 0);
  close(accepted);
  close(client);
  close(listener);
}

TEST_F(EngineTest, ListenOnAPortInUseFailsToBind) {
  // The bind failure is logged as an error, and the level has to let that line through, because
  // the test captures standard output and checks how the message begins.
  glog.level = LEVEL_ERROR;
  int first = socket_listen("127.0.0.1", 0);
  ASSERT_GE(first, 0);
  EXPECT_FALSE(fcntl(first, F_GETFL) & O_NONBLOCK) << "left blocking until the engine starts";
  // Counted while the first listener is open, so the comparison further down concerns just the
  // second attempt: its socket must be closed again when bind fails.
  const int before = open_descriptor_count();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(socket_listen("127.0.0.1", bound_port(first)), -1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("can not bind socket: ", 0), 0u) << out;
  EXPECT_EQ(open_descriptor_count(), before);
  close(first);
}

TEST_F(EngineTest, AddressTextsOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(8080);
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  char text[ADDR_TEXT_SIZE] = "untouched";
  uint16_t port = 1;
  sockaddr_to_text(reinterpret_cast<sockaddr *>(&v4), text, &port);
  EXPECT_STREQ(text, "192.0.2.7");
  EXPECT_EQ(port, 8080);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  // An IPv4 address in its IPv6-mapped form. The text keeps the "::ffff:" prefix; the conversion
  // does not reduce it to the plain dotted form.
  inet_pton(AF_INET6, "::ffff:198.51.100.2", &v6.sin6_addr);
  sockaddr_to_text(reinterpret_cast<sockaddr *>(&v6), text, &port);
  EXPECT_STREQ(text, "::ffff:198.51.100.2");
  EXPECT_EQ(port, 443);

  // For a family that is neither IPv4 nor IPv6 both outputs stay as they were, so the text and
  // port of the IPv6 case above are expected once more. Callers therefore need to initialise them
  // beforehand.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  sockaddr_to_text(&other, text, &port);
  EXPECT_STREQ(text, "::ffff:198.51.100.2");
  EXPECT_EQ(port, 443);
}

TEST_F(EngineTest, NoOriginalDestinationWithoutRedirection) {
  int listener = socket_listen("127.0.0.1", 0);
  int fd = -1;
  ASSERT_GE(socket_connect("127.0.0.1", bound_port(listener), &fd), 0);
  char text[ADDR_TEXT_SIZE] = {};
  uint16_t port = 0;
  EXPECT_EQ(get_original_dst(fd, text, &port), -1);
  close(fd);
  close(listener);
}

TEST_F(EngineTest, ConnectionMadeToTheProxysOwnPortIsRecognised) {
  // Forwarding such a connection would connect the proxy to itself, over and
  // over, until no descriptor is left.
  for (const char *listen_host : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(listen_host);
    int listener = socket_listen(listen_host, 0);
    if (listener < 0) continue;  // no IPv6 here
    // Large enough for either family, since the loop binds an IPv4 and an IPv6 address in turn and
    // the port has to be read from whichever one the listener got.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    char ignored[ADDR_TEXT_SIZE];
    uint16_t port = 0;
    sockaddr_to_text(reinterpret_cast<sockaddr *>(&bound), ignored, &port);
    int client = -1;
    ASSERT_GE(socket_connect("127.0.0.1", port, &client), 0);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Address and port must both match. The two negative checks change one of them at a time: the
    // next port on the same address, and the same port on another address, are both ordinary
    // destinations that have to be forwarded.
    EXPECT_TRUE(addressed_to_proxy(accepted, "127.0.0.1", port));
    EXPECT_FALSE(addressed_to_proxy(accepted, "127.0.0.1", static_cast<uint16_t>(port + 1)));
    EXPECT_FALSE(addressed_to_proxy(accepted, "198.51.100.2", port));
    close(accepted);
    close(client);
    close(listener);
  }
}

// --- sessions ----------------------------------------------------------------

// A session as the listen thread makes it, without event sets: no sockets.
session *bare_session() {
  // The caller owns the record and has to end it through session_release. The destruction takes
  // one off the connection count, which is why the count is raised here by hand; otherwise it
  // would drop below zero.
  session *s = session_new();
  strcpy(s->client.addr, "192.0.2.2");
  s->client.port = 40000;
  strcpy(s->upstream.addr, "198.51.100.2");
  s->upstream.port = 80;
  gconfig.total_conn.fetch_add(1);
  return s;
}

TEST_F(EngineTest, StateNames) {
  EXPECT_STREQ(proxy_state_name(PROXY_NEW), "PROXY_NEW");
  EXPECT_STREQ(proxy_state_name(PROXY_HANDSHAKE), "PROXY_HANDSHAKE");
  EXPECT_STREQ(proxy_state_name(PROXY_DIRECT), "PROXY_DIRECT");
  // A state number outside the known ones still gives a printable name and not a null pointer, so
  // log lines and failure messages can use the result directly.
  EXPECT_STREQ(proxy_state_name(8), "PROXY_UNKNOWN");
  EXPECT_STREQ(read_result_name(READ_REPLY), "READ_REPLY");
}

TEST_F(EngineTest, ModeFlagsPrintByName) {
  char text[HALF_MODE_TEXT_SIZE];
  EXPECT_STREQ(half_mode_text(0, text, sizeof text), "-");
  EXPECT_STREQ(half_mode_text(MODE_DIRECT | MODE_FOLLOWING, text, sizeof text), "direct|following");
  EXPECT_STREQ(half_mode_text(MODE_TLS | MODE_PIPELINED, text, sizeof text), "tls|pipelined");
  // Ten bytes hold "direct" with its terminator, 7 in all, but not "direct|unframed", which needs
  // 16. The second name is dropped together with its separator, so the text is never cut in the
  // middle of a word.
  EXPECT_STREQ(half_mode_text(MODE_DIRECT | MODE_UNFRAMED, text, 10), "direct")
      << "a name that does not fit is left out whole";
  EXPECT_STREQ(direct_reason_name(DIRECT_TLS_RELAY), "tls relay");
  EXPECT_STREQ(direct_reason_name(200), "unknown");
  EXPECT_STREQ(tls_side_state_name(TLS_SIDE_CERT_WAIT), "TLS_SIDE_CERT_WAIT");
}

// Each reason for going direct, and what else it relays untouched: the rest
// of the connection (unframed), the other half's next message, a held reply.
TEST_F(EngineTest, EachWayDirectSaysWhatElseGoesUntouched) {
  // One row for each reason. The kind picks the half that goes direct; the other half starts as
  // PROXY_NEW, and other_state is what it ends as. A held reply and the following flag are both
  // set before the call, and the last two columns tell whether they survive. DIRECT_BAD_ENCODING,
  // for example, loses both and takes the other half along.
  struct {
    direct_reason why;
    int kind;
    bool unframed;
    int other_state;
    bool held_kept;
    bool following;
  } const cases[] = {
      {DIRECT_NOT_HTTP, HALF_REQUEST, true, PROXY_DIRECT, true, true},
      {DIRECT_RESPONSE_NOT_HTTP, HALF_RESPONSE, false, PROXY_NEW, true, true},
      {DIRECT_UNFRAMED, HALF_RESPONSE, false, PROXY_NEW, true, true},
      {DIRECT_HEADER_TOO_BIG, HALF_REQUEST, false, PROXY_NEW, true, true},
      {DIRECT_BAD_HEADER, HALF_REQUEST, false, PROXY_NEW, true, true},
      {DIRECT_LARGE_BODY, HALF_REQUEST, false, PROXY_NEW, true, true},
      {DIRECT_LARGE_CHUNKED, HALF_REQUEST, true, PROXY_NEW, true, true},
      {DIRECT_SUPER_PASS, HALF_REQUEST, false, PROXY_NEW, true, true},
      {DIRECT_BODY_BUDGET, HALF_RESPONSE, false, PROXY_NEW, true, true},
      {DIRECT_CANNOT_FRAME, HALF_REQUEST, true, PROXY_DIRECT, true, true},
      {DIRECT_EXPECT_CHUNKS, HALF_REQUEST, true, PROXY_NEW, true, true},
      {DIRECT_PIPELINE_FULL, HALF_REQUEST, true, PROXY_NEW, true, true},
      {DIRECT_UNFOLLOWABLE, HALF_RESPONSE, true, PROXY_NEW, false, false},
      {DIRECT_BAD_ENCODING, HALF_RESPONSE, true, PROXY_DIRECT, false, false},
      {DIRECT_ENDED_INSIDE, HALF_RESPONSE, true, PROXY_NEW, true, true},
      {DIRECT_FOLLOW_BODY, HALF_RESPONSE, false, PROXY_NEW, true, true},
      {DIRECT_TLS_RELAY, HALF_REQUEST, false, PROXY_DIRECT, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(direct_reason_name(c.why));
    session *s = bare_session();
    proxy *half = c.kind == HALF_REQUEST ? &s->request : &s->response;
    proxy *other = c.kind == HALF_REQUEST ? &s->response : &s->request;
    half->state = PROXY_HTTP;
    half->following = 1;
    // The session owns the reply from here on. It is put in place before go_direct so that the
    // test can tell a reply that was kept from one that was thrown away.
    s->pipeline.held_reply.put(std::make_unique<queued_reply>());
    EXPECT_EQ(go_direct(half, c.why), READ_FORWARD);
    EXPECT_EQ(half->state, PROXY_DIRECT) << half_text(*half);
    EXPECT_EQ(half->why, c.why);
    EXPECT_EQ(s->pipeline.is_unframed(), c.unframed) << half_text(*half);
    EXPECT_STREQ(proxy_state_name(other->state), proxy_state_name(c.other_state));
    EXPECT_EQ(s->pipeline.held() != nullptr, c.held_kept);
    EXPECT_EQ(half->following != 0, c.following);
    // Set by hand, as if one handler had acquired the session. The release below then brings the
    // count to zero and, with the close it asks for, destroys the session; the other tests that
    // skip session_acquire end the same way.
    s->refcount = 1;
    session_release(s, true);
  }
  // The other half busy with a message of its own keeps it.
  session *s = bare_session();
  // In the table the same reason turned the other half direct because that half was PROXY_NEW. A
  // half that is already in the middle of an HTTP message must finish it, so its state has to
  // stay.
  s->response.state = PROXY_HTTP;
  (void)go_direct(&s->request, DIRECT_CANNOT_FRAME);
  EXPECT_EQ(s->response.state, PROXY_HTTP);
  s->refcount = 1;
  session_release(s, true);
}

TEST_F(EngineTest, TwoReleasesOneWithCloseDestroyOnce) {
  glog.level = LEVEL_INFO;
  // One worker slot, which the next line binds to this thread. With a worker registered, a
  // destroyed session's record is not freed at once but waits until that worker passes its
  // quiescent point, and the test can look at it in between.
  reclaim_init(1);
  reclaim_worker_enter(0);
  session *s = bare_session();
  ASSERT_TRUE(session_acquire(s));
  ASSERT_TRUE(session_acquire(s));
  ::testing::internal::CaptureStdout();
  // Asks for the close while a second reference exists, so the session must live on. The request
  // is remembered: the later release passes false and still destroys the session, because it is
  // the last one.
  session_release(s, true);
  EXPECT_EQ(gconfig.total_conn.load(), 1) << "another handler still holds it";
  session_release(s, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(gconfig.total_conn.load(), 0);
  // The line already says 0 connections, so the count is lowered before the line is written. It
  // must also appear exactly once, although two releases took part.
  EXPECT_EQ(out, "192.0.2.2:40000 connect to 198.51.100.2:80 close. total conn:0\n");

  // A late event still finds the record, and drops it.
  EXPECT_FALSE(session_acquire(s));
  EXPECT_EQ(reclaim_pending(), 1);
  // Worker 0 holds the one slot, so a single pass of its quiescent point is enough for the retired
  // record to be freed. From here on the pointer must not be used.
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0);
  // The thread gives up its slot and the next line goes back to no slots at all. Left bound, the
  // slot would make retirements in later tests wait for a worker that does not run.
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

TEST_F(EngineTest, EventForAnEndingSessionIsDropped) {
  reclaim_init(1);
  reclaim_worker_enter(0);
  session *s = bare_session();
  ASSERT_TRUE(session_acquire(s));
  // Sets the mark that a release with close would leave behind, while the reference taken above is
  // still held. From then on acquiring fails even though the count is not zero, which lets the
  // session drain.
  s->closing = 1;  // a close was requested while this handler held it
  EXPECT_FALSE(session_acquire(s)) << "no new handler for a session that ends";
  EXPECT_EQ(gconfig.total_conn.load(), 1);
  // This release does not ask for a close itself. It is the last reference of a session already
  // marked as closing, and that is what ends it.
  session_release(s, false);
  EXPECT_EQ(gconfig.total_conn.load(), 0);
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0);
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

TEST_F(EngineTest, ConcurrentHandlersDestroyExactlyOnce) {
  constexpr int kRounds = 300;
  constexpr int kThreads = 4;
  reclaim_init(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    session *s = bare_session();
    // Taken before any thread starts, so the session cannot end before the release in the main
    // thread asks for it. The handlers then race with that one release.
    ASSERT_TRUE(session_acquire(s));  // the handler that will ask for the close
    // The threads spin on this flag instead of starting work as they are created. They begin
    // together with the main thread's release, which makes the contested moment far more likely to
    // be hit in each of the 300 rounds.
    std::atomic<bool> go{false};
    std::vector<std::thread> handlers;
    // Slots 1 to 3 go to the handlers and slot 0 to the main thread, so no two running threads
    // share a slot.
    for (int t = 1; t < kThreads; ++t) {
      handlers.emplace_back([s, &go, t] {
        reclaim_worker_enter(t);
        while (!go.load()) {
        }
        for (int i = 0; i < 50; ++i) {
          // A failed acquire means the session is ending, and the thread must not touch it through
          // a release. The acquire itself may read a session already destroyed: the record stays
          // in memory because this thread has not yet passed its quiescent point.
          if (!session_acquire(s)) break;
          session_release(s, false);
        }
        // Comes after the last use of the session in this thread, as it declares that no pointer
        // from before is still held. Called inside the loop above, it would allow the record to be
        // freed under the next acquire.
        reclaim_quiescent();
        reclaim_worker_enter(-1);
      });
    }
    reclaim_worker_enter(0);
    go = true;
    session_release(s, true);
    for (auto &h : handlers) h.join();
    // The count shows both kinds of error: a session destroyed twice would leave -1 here, and one
    // never destroyed would leave 1.
    ASSERT_EQ(gconfig.total_conn.load(), 0) << "round " << round;
    reclaim_quiescent();
  }
  // Every other slot passed its quiescent point after the last retirement
  // only in the final round's threads; one more pass frees the rest.
  std::thread([&] {
    for (int t = 1; t < kThreads; ++t) {
      reclaim_worker_enter(t);
      reclaim_quiescent();
    }
    reclaim_worker_enter(-1);
  }).join();
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0);
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

TEST_F(EngineTest, RecordWaitsForEveryWorkerToPassItsWaitLoop) {
  reclaim_init(2);
  reclaim_worker_enter(0);
  // This thread ends without giving up its slot. Slot 1 therefore stays bound, with a mark older
  // than the retirement further down, just like a worker still sitting in its wait.
  std::thread([] {
    reclaim_worker_enter(1);
    reclaim_quiescent();  // worker 1 waits, from before the retirement
  }).join();
  reclaim_quiescent();
  session *s = bare_session();
  ASSERT_TRUE(session_acquire(s));
  session_release(s, true);
  // Worker 0 has passed its own quiescent point, but that alone does not free the record while
  // slot 1 lags behind.
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 1) << "worker 1 may still hold an event naming it";
  EXPECT_FALSE(session_acquire(s));
  // A second thread stands in for worker 1 by binding the same slot. Its pass moves the slot
  // beyond the retirement, yet frees nothing itself: the record is on worker 0's side and goes
  // when that worker passes again.
  std::thread([] {
    reclaim_worker_enter(1);
    reclaim_quiescent();
  }).join();
  EXPECT_EQ(reclaim_pending(), 1) << "freed by the worker that retired it";
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0);
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

// Which limit a session is past, by its phase: stamps are engine-clock
// seconds, `now` is 1000.
TEST_F(EngineTest, LimitReachedTable) {
  // The numbers show where each limit lies, mostly by two rows one second apart. A hello begun at
  // 991 has run 9 seconds and is within its limit; one begun at 990 has run 10 and is past it.
  // Reaching the limit exactly counts as past. A stamp of 0 means that the phase is not being
  // timed.
  struct case_ {
    const char *name;
    int request_state, response_state;
    uint32_t progress, header, response, connect;
    const char *expected;
    // These come last and have defaults so that rows not concerned with them can leave them out.
    // With a reply dropped, two quiet seconds are enough to end the session, where an idle
    // connection may otherwise stay for 299.
    uint32_t hello = 0, opened = 0;
    uint8_t dropped = 0;
  };
  const case_ cases[] = {
      {"hello under way", PROXY_TLS_HELLO, PROXY_NEW, 999, 0, 0, 0, nullptr, 991},
      {"hello too slow", PROXY_TLS_HELLO, PROXY_NEW, 999, 0, 0, 0, "hello and handshake", 990},
      {"waiting for the certificate queue", PROXY_CERT_WAIT, PROXY_HANDSHAKE, 999, 0, 0, 0, nullptr,
       900},
      {"upstream handshake too slow", PROXY_NEW, PROXY_HANDSHAKE, 999, 0, 0, 0,
       "hello and handshake", 990},
      {"first request due", PROXY_NEW, PROXY_NEW, 999, 0, 0, 0, nullptr, 0, 971},
      {"first request too slow", PROXY_NEW, PROXY_NEW, 999, 0, 0, 0, "first request", 0, 970},
      {"first request behind a hello", PROXY_TLS_HELLO, PROXY_NEW, 999, 0, 0, 0, nullptr, 995, 900},
      {"reply dropped, response flowing", PROXY_NEW, PROXY_DIRECT, 999, 0, 0, 0, nullptr, 0, 0, 1},
      {"reply dropped, response over", PROXY_NEW, PROXY_DIRECT, 998, 0, 0, 0,
       "quiet after a response with a reply dropped behind it", 0, 0, 1},
      {"idle within its limit", PROXY_NEW, PROXY_NEW, 701, 0, 0, 0, nullptr},
      {"idle past it", PROXY_NEW, PROXY_NEW, 700, 0, 0, 0, "keep-alive idle"},
      {"header just started", PROXY_HTTP, PROXY_NEW, 999, 941, 0, 0, nullptr},
      {"header too slow", PROXY_HTTP, PROXY_NEW, 999, 940, 0, 0, "request header"},
      {"connect under way", PROXY_SEND, PROXY_NEW, 999, 0, 999, 986, nullptr},
      {"connect too slow", PROXY_SEND, PROXY_NEW, 999, 0, 999, 985, "upstream connect"},
      {"response due", PROXY_SEND, PROXY_NEW, 999, 0, 941, 0, nullptr},
      {"response too slow", PROXY_SEND, PROXY_NEW, 999, 0, 940, 0, "response header"},
      {"transfer moving", PROXY_DIRECT, PROXY_DIRECT, 701, 0, 0, 0, nullptr},
      {"transfer stalled", PROXY_DIRECT, PROXY_DIRECT, 700, 0, 0, 0, "transfer without progress"},
      {"stamp after now", PROXY_NEW, PROXY_NEW, 1001, 0, 0, 0, nullptr},
  };
  for (const case_ &c : cases) {
    SCOPED_TRACE(c.name);
    // Made without bare_session, because limit_reached needs no addresses and the session is not
    // entered in the connection count. The stamps are written straight into the record, so no time
    // has to pass in the test.
    session *s = session_new();
    s->request.state = c.request_state;
    s->response.state = c.response_state;
    s->last_progress = c.progress;
    s->header_since = c.header;
    s->response_since = c.response;
    s->connect_since = c.connect;
    s->hello_since = c.hello;
    s->opened_at = c.opened;
    s->pipeline.reply_dropped = c.dropped;
    const proxy *which = nullptr;
    int seconds = 0;
    const char *got = limit_reached(s, 1000, &which, &seconds);
    if (c.expected == nullptr) {
      // The text is streamed only when the comparison fails, and then it is not null. The last row
      // matters here: a stamp of 1001 against a now of 1000 would give 4294967295 in plain
      // unsigned subtraction, past any limit, but must count as no time at all.
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
      EXPECT_GT(seconds, 0);
    }
    s->refcount = -65535;
    reclaim_session(s);
  }
}

TEST_F(EngineTest, LimitsFromText) {
  // The limits are global and read by other tests, so a full copy is kept and written back at the
  // end.
  const engine_limits saved = glimits;
  ::testing::internal::CaptureStderr();
  // Four items are refused and counted: the zero, the unknown name, the value that is no number,
  // and 86401, which is out of range. The empty item between the two commas is skipped without
  // being counted, and the two good items take effect despite the bad ones around them.
  EXPECT_EQ(limits_from_text("request_header_s=2,keepalive_idle_s=3,,transfer_idle_s=0,"
                             "nonsense=4,upstream_connect_s=x,response_header_s=86401"),
            4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("QM_LIMITS: ignored 'transfer_idle_s=0'"), std::string::npos) << err;
  EXPECT_NE(err.find("QM_LIMITS: ignored 'nonsense=4'"), std::string::npos) << err;
  EXPECT_EQ(glimits.request_header_s, 2);
  EXPECT_EQ(glimits.keepalive_idle_s, 3);
  EXPECT_EQ(glimits.transfer_idle_s, saved.transfer_idle_s);
  EXPECT_EQ(glimits.upstream_connect_s, saved.upstream_connect_s);
  EXPECT_EQ(glimits.response_header_s, saved.response_header_s);
  EXPECT_EQ(limits_from_text(nullptr), 0);
  glimits = saved;
}

TEST_F(EngineTest, MemoryIsGivenBackOneSweepAfterTheLiveCountFell) {
  // Each row is one sweep: the live count it sees and whether it gives memory back. A fall from
  // 300 to 40 is large enough, one from 300 to 100 is not. The sweep that notices the fall returns
  // false and the one after it returns true, whatever its own count is, as the row with 900 shows.
  struct step {
    int live;
    bool trimmed;
  };
  const step steps[] = {
      {0, false},   {300, false}, {100, false},  // fell by 200 only
      {40, false},                               // by 260: given back at the next sweep
      {40, true},   {40, false},  {200, false},  // the peak starts again from 40
      {600, false}, {340, false},                // by 260 from 600
      {900, true},                               // whatever the count did meanwhile
      {900, false},
  };
  // The function keeps its peak and its pending decision between calls, so the rows form one
  // sequence. Reordering them or taking one out changes the results of those that follow.
  for (const step &st : steps) {
    SCOPED_TRACE(st.live);
    EXPECT_EQ(limits_trim_after_burst(st.live), st.trimmed);
  }
}

TEST_F(EngineTest, BodyBudgetRefusesWhatWouldPassIt) {
  const engine_limits saved = glimits;
  glimits.body_budget_kib = 64;
  // The budget is shared by the whole process, so the test measures against what was in use when
  // it started.
  const int64_t before = body_budget_in_use();
  session *s = session_new();
  EXPECT_TRUE(body_budget_take(&s->request, 40 * 1024));
  EXPECT_FALSE(body_budget_take(&s->response, 40 * 1024)) << "80 KiB would pass 64 KiB";
  EXPECT_EQ(s->response.msg.budget_held, 0);
  // The 24 KiB bring the total to exactly 64 KiB, so filling the budget to the brim is allowed.
  // The refused request before it must have reserved nothing, or this one would not fit either.
  EXPECT_TRUE(body_budget_take(&s->response, 24 * 1024));
  // Replaces the 40 KiB reserved for the request with the 1000 bytes really used. The total then
  // falls to 1000 + 24576 = 25576 bytes, leaving room for others while the message is still held.
  body_budget_settle(&s->request, 1000);
  EXPECT_EQ(body_budget_in_use() - before, 1000 + 24 * 1024);
  proxy_reset_message(&s->request);
  proxy_reset_message(&s->response);
  EXPECT_EQ(body_budget_in_use(), before) << "given back with the message";
  s->refcount = -65535;
  reclaim_session(s);
  glimits = saved;
}

TEST_F(EngineTest, AnUnboundSlotHoldsNothingBack) {
  reclaim_init(2);
  // The counterpart of the test where worker 1 stays bound: this thread passes its quiescent point
  // and then leaves its slot, so a single pass by worker 0 is enough to free the record.
  std::thread([] {
    reclaim_worker_enter(1);
    reclaim_quiescent();
    reclaim_worker_enter(-1);  // the thread stops being a worker
  }).join();
  reclaim_worker_enter(0);
  session *s = bare_session();
  ASSERT_TRUE(session_acquire(s));
  session_release(s, true);
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0) << "slot 1 is unbound: nothing waits for it";
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

TEST_F(EngineTest, RetirementsAcrossTheEpochWrapWaitForEveryWorker) {
  // The epoch counter starts just below its largest value, so the four retirements run across the
  // wrap to 0. A plain less-than comparison would take epoch 0 as older than the mark worker 1
  // left near UINT32_MAX, and would free that record too early.
  reclaim_init(2, UINT32_MAX - 1);
  reclaim_worker_enter(0);
  std::thread([] {
    reclaim_worker_enter(1);
    reclaim_quiescent();  // worker 1 waits, from before the retirements
  }).join();
  for (int i = 0; i < 4; ++i) {  // epochs UINT32_MAX - 1, UINT32_MAX, 0, 1
    session *s = bare_session();
    ASSERT_TRUE(session_acquire(s));
    session_release(s, true);
    // Worker 0 passes its point in each round, so whatever keeps the records waiting can only be
    // worker 1's older mark.
    reclaim_quiescent();
  }
  EXPECT_EQ(reclaim_pending(), 4) << "worker 1 may still hold events naming any of them";
  std::thread([] {
    reclaim_worker_enter(1);
    reclaim_quiescent();
  }).join();
  reclaim_quiescent();
  EXPECT_EQ(reclaim_pending(), 0) << "an epoch after the wrap counts as later";
  reclaim_worker_enter(-1);
  reclaim_init(0);
}

TEST_F(EngineTest, ResetMessageReleasesEverythingAndZeroes) {
  session *s = bare_session();
  proxy *half = &s->response;
  // The message is filled with one of everything first: a buffer, header texts, a collected body,
  // flags and a filter request of its own. A field that the reset forgets then shows as a leftover
  // instead of passing because it was empty all along.
  half->msg.assign("0123456789");
  half->msg.header.length = 5;
  half->msg.header.parsed = 1;
  half->msg.header.host = owned_text::copy("a.b", 3);
  half->msg.header.content_type = owned_text::copy("text/html", 9);
  ks_append(&half->msg.body.collected, "chunks");
  half->msg.body.length = 6;
  half->msg.until_close = 1;
  half->msg.service = SERVICE_PATH;
  half->msg.modify = 1;
  half->msg.decision = FILTER_BLOCK;
  // The message takes ownership of this request, so resetting the message has to free it as well.
  // It is built from the session's request header, while the half under test is the response.
  half->msg.judged.reset(
      http_build_filter_request(&s->request.msg.header, s->upstream.addr, 80, false));
  proxy_reset_message(half);
  EXPECT_EQ(half->msg.room(), 0) << "no buffer kept";
  EXPECT_FALSE(half->msg.holds_bytes());
  EXPECT_EQ(half->msg.len, 0);
  EXPECT_EQ(half->msg.cap, 0);
  EXPECT_EQ(half->msg.header.host.get(), nullptr);
  EXPECT_EQ(half->msg.header.content_type.get(), nullptr);
  EXPECT_EQ(half->msg.header.length, 0);
  EXPECT_EQ(half->msg.header.parsed, 0);
  EXPECT_EQ(half->msg.body.collected.s, nullptr);
  EXPECT_EQ(half->msg.body.length, 0);
  EXPECT_EQ(half->msg.until_close, 0);
  EXPECT_EQ(half->msg.service, SERVICE_NONE);
  EXPECT_EQ(half->msg.modify, 0);
  EXPECT_EQ(half->msg.decision, FILTER_NEW);
  EXPECT_EQ(half->msg.judged, nullptr);
  s->refcount = 1;
  session_release(s, true);
}

TEST_F(EngineTest, QueuedCannedReplyReplacesPendingOutput) {
  // A half that belongs to no session. Queuing a reply must get along with the half's own message
  // buffer and state, without reaching for a socket or the other half.
  proxy half;
  half.msg.assign("previous pending output");
  half.out.sent = 5;
  half.state = PROXY_HTTP;

  const std::string_view reply = canned_reply_bytes(REPLY_IMAGE);
  queue_canned_reply(&half, reply.data(), static_cast<int>(reply.size()));
  ASSERT_TRUE(half.msg.holds_bytes());
  EXPECT_NE(half.msg.chars(), reply.data()) << "a private copy";
  EXPECT_EQ(half.msg.bytes(), reply);
  // One byte beyond the message length must be a terminator, so that code treating the buffer as a
  // C string stops at its end. The length itself does not count that byte.
  EXPECT_EQ(half.msg.chars()[half.msg.len], 0);
  EXPECT_EQ(half.out.sent, 5) << "the send progress is the writer's";
  EXPECT_EQ(half.state.load(), PROXY_SEND);

  // Queued again from its own pending bytes: the copy is taken before the release.
  queue_canned_reply(&half, half.msg.chars(), half.msg.len);
  // The source of the second call was the half's own buffer, which the call replaces. Were the old
  // buffer released before the copy was made, the bytes compared here would come from freed
  // memory.
  EXPECT_EQ(half.msg.bytes(), reply);
}

// --- read worker -------------------------------------------------------------

// A session whose client and upstream are socket pairs: the test holds the
// far ends.
struct wired_session {
  session *s = nullptr;
  int client_far = -1;
  int upstream_far = -1;

  // Without an upstream the session looks like one whose client has just been accepted: its
  // upstream descriptor stays 0, which stands for none. With one, the request half is also marked
  // connected, as if the connect had already been settled. EXPECT is used because ASSERT returns
  // from the function, which a constructor does not allow.
  explicit wired_session(bool with_upstream = true) {
    s = bare_session();
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    s->client.fd = pair[0];
    client_far = pair[1];
    if (with_upstream) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
      s->upstream.fd = pair[0];
      upstream_far = pair[1];
      s->request.connected = 1;
    }
  }
  // The release ends the session together with its own ends of the pairs; the far ends belong to
  // the test and are closed here. The order lets the session finish while its peers still exist.
  ~wired_session() {
    s->refcount = 1;
    session_release(s, true);
    if (client_far >= 0) close(client_far);
    if (upstream_far >= 0) close(upstream_far);
  }
  // The half to be read comes first and its opposite second, and swapping the two is all that
  // tells the directions apart. Both calls run in the test's own thread as worker 0, so a test
  // decides exactly when a read happens.
  read_result read_request() {
    return read_worker(0, &s->request, &s->response, &s->filter_request);
  }
  read_result read_response() {
    return read_worker(0, &s->response, &s->request, &s->filter_request);
  }
};

// Sends everything in one call or fails. The sockets do not block, so the bytes have to fit into
// the socket's free buffer space. ASSERT leaves just this helper; the calling test goes on and
// fails at its next expectation.
void put(int fd, std::string_view bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

// Takes whatever has arrived and never waits. An empty result can mean that nothing is there or
// that the peer has closed, so the tests that care about the end of the stream call recv
// themselves and look for 0.
std::string drain(int fd) {
  std::string got;
  char block[65536];
  for (;;) {
    ssize_t n = recv(fd, block, sizeof block, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(block, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(EngineTest, FirstBytesDecideWhatTheConnectionCarries) {
  // The length is passed explicitly because the bytes contain zeros. Built from the literal alone,
  // the string would end at the first of them, after 4 bytes instead of 11.
  const std::string tls_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // A row gives the first bytes of a fresh connection and the state both halves are left in. Bytes
  // that cannot begin a known method or a hello turn both halves direct at once; an unfinished but
  // possible beginning makes the worker wait, with the response half untouched.
  struct {
    const char *name;
    std::string first;
    int request_state;
    int response_state;
    read_result result;
  } const cases[] = {
      {"two bytes", "GE", PROXY_DIRECT, PROXY_DIRECT, READ_FORWARD},
      {"HEAD, header open", "HEAD / HTTP/1.1\r\nHost: a\r\n", PROXY_HTTP, PROXY_NEW, READ_WAIT},
      {"OPTIONS, header open", "OPTIONS * HTTP/1.1\r\n", PROXY_HTTP, PROXY_NEW, READ_WAIT},
      {"DELETE, header open", "DELETE /x HTTP/1.1\r\n", PROXY_HTTP, PROXY_NEW, READ_WAIT},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", PROXY_DIRECT, PROXY_DIRECT, READ_FORWARD},
      // Gathered for the refusal at the hello even with interception off.
      {"TLS hello, record not complete", tls_hello, PROXY_TLS_HELLO, PROXY_NEW, READ_WAIT},
      // Fewer bytes than a record header that may begin a hello wait for more.
      {"one byte of a hello", tls_hello.substr(0, 1), PROXY_TLS_HELLO, PROXY_NEW, READ_WAIT},
      {"four bytes of a hello", tls_hello.substr(0, 4), PROXY_TLS_HELLO, PROXY_NEW, READ_WAIT},
      {"0x16 then no version", "\x16\x02", PROXY_DIRECT, PROXY_DIRECT, READ_FORWARD},
      {"GET, header open", "GET / HTTP/1.1\r\nHost: a\r\n", PROXY_HTTP, PROXY_NEW, READ_WAIT},
      {"POST, lower case", "post /f HTTP/1.1\r\n", PROXY_HTTP, PROXY_NEW, READ_WAIT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wired_session w(false);  // a new connection: no upstream yet
    put(w.client_far, c.first);
    EXPECT_EQ(w.read_request(), c.result);
    EXPECT_STREQ(proxy_state_name(w.s->request.state), proxy_state_name(c.request_state));
    EXPECT_STREQ(proxy_state_name(w.s->response.state), proxy_state_name(c.response_state));
    if (c.result == READ_FORWARD) {
      EXPECT_FALSE(w.s->request.msg.holds_bytes()) << "relayed from the receive buffer";
      // Relayed bytes are not copied into the message: the half merely points into the buffer they
      // were received in. That buffer is used again by the next read, so they have to be checked
      // before it.
      EXPECT_EQ(std::string(w.s->request.recv_buf, w.s->request.recv_len), c.first);
    }
  }
}

TEST_F(EngineTest, ResponseHalfClassifiesOnlyItself) {
  wired_session w;
  put(w.upstream_far, "SSH-2.0-x\r\n");
  EXPECT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(w.s->response.state, PROXY_DIRECT);
  // The request half keeps its state, unlike in the table above, where a client that does not
  // speak HTTP takes the response half along. What the server sends first says nothing about how
  // the client's bytes are to be read.
  EXPECT_EQ(w.s->request.state, PROXY_NEW);

  wired_session h;
  put(h.upstream_far, "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(h.read_response(), READ_WAIT);
  EXPECT_EQ(h.s->response.state, PROXY_HTTP);
}

TEST_F(EngineTest, EndOfStreamEndsTheSessionAndNothingYetWaits) {
  // The closing line is written at debug level, and the test compares the whole line. The level is
  // put back before the comparison so that a failure does not leave the noisy setting on.
  glog.level = LEVEL_DEBUG;
  wired_session w(false);
  EXPECT_EQ(w.read_request(), READ_WAIT) << "nothing there yet is not an end";
  shutdown(w.client_far, SHUT_WR);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(w.read_request(), READ_END);
  const std::string out = ::testing::internal::GetCapturedStdout();
  glog.level = 5;
  EXPECT_EQ(out, "192.0.2.2:40000 transfer to 198.51.100.2:80 close by read worker\n");
}

TEST_F(EngineTest, ClientEndBetweenRequestsHalfClosesTheUpstream) {
  // A request went upstream; the client then ends its side while it waits
  // for the response: the upstream learns it, and the session lives on.
  wired_session w;
  shutdown(w.client_far, SHUT_WR);
  // In the test above the same end of stream gives READ_END, because that session has no upstream.
  // Here a response may still be on its way, so the end is passed on to the upstream and the other
  // direction stays open.
  EXPECT_EQ(w.read_request(), READ_HALF_CLOSED);
  char byte = 0;
  EXPECT_EQ(recv(w.upstream_far, &byte, 1, MSG_DONTWAIT), 0) << "the upstream sees the end";

  // In the middle of a request there is nothing to wait for.
  wired_session partial;
  put(partial.client_far, "GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_EQ(partial.read_request(), READ_WAIT);
  shutdown(partial.client_far, SHUT_WR);
  EXPECT_EQ(partial.read_request(), READ_END);
}

TEST_F(EngineTest, HeaderWithoutEndPast8192BytesGoesDirectWithWhatWasGathered) {
  wired_session w;
  // These are 5 + 8200 = 8205 bytes without a line end. They go out as 4000, then 4192, which
  // makes exactly 8192 and is still accepted as an unfinished header, and then a single byte more,
  // which tips it over. All 8193 must go upstream, in order.
  const std::string start = "GET /" + std::string(8200, 'a');
  put(w.client_far, start.substr(0, 4000));
  EXPECT_EQ(w.read_request(), READ_WAIT);
  put(w.client_far, start.substr(4000, 4192));
  EXPECT_EQ(w.read_request(), READ_WAIT) << "8192 bytes are still within the limit";
  put(w.client_far, start.substr(8192, 1));
  EXPECT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(w.s->request.state, PROXY_DIRECT);
  EXPECT_EQ(w.s->response.state, PROXY_NEW) << "only this half";
  ASSERT_EQ(w.s->request.msg.len, 8193);
  EXPECT_EQ(std::string(w.s->request.msg.bytes().substr(0, 8193)), start.substr(0, 8193));
}

// The first length is negative and the second, 99999999999, does not fit in 32 bits, where the
// largest value is 2147483647. Neither may be used to size a buffer or to count down a body, so
// the response is relayed as it arrives.
TEST_F(EngineTest, NegativeContentLengthIsNotTakenAsABodySize) {
  for (const char *message : {"HTTP/1.1 200 OK\r\nContent-Length: -20\r\n\r\nabc",
                              "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc"}) {
    SCOPED_TRACE(message);
    wired_session w;
    put(w.upstream_far, message);
    const read_result result = w.read_response();
    EXPECT_EQ(result, READ_FORWARD);
    EXPECT_EQ(w.s->response.state, PROXY_DIRECT);
  }
}

TEST_F(EngineTest, BodyDelimitedByCloseIsBoundedLikeTheOthers) {
  wired_session w;
  put(w.upstream_far, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n");
  ASSERT_EQ(w.read_response(), READ_WAIT);
  EXPECT_EQ(w.s->response.msg.until_close, 1);
  // The block size is also the margin in the check below: the bound is tested after a read, so the
  // gathered message may pass RESPONSE_INSPECT_MAX by at most one block.
  const std::string block(32768, 'x');
  read_result result = READ_WAIT;
  int reads = 0;
  // The count of reads ends the loop should the bound never take effect; the test then fails on
  // the result instead of gathering for ever.
  while (result == READ_WAIT && reads < 100) {
    put(w.upstream_far, block);
    result = w.read_response();
    ++reads;
  }
  EXPECT_EQ(result, READ_FORWARD);
  EXPECT_EQ(w.s->response.state, PROXY_DIRECT);
  EXPECT_GT(w.s->response.msg.len, RESPONSE_INSPECT_MAX);
  EXPECT_LE(w.s->response.msg.len, RESPONSE_INSPECT_MAX + 32768);
  EXPECT_EQ(w.s->response.msg.until_close, 0) << "the upstream's close now ends the session";
}

TEST_F(EngineTest, BodyDelimitedByCloseCompletesAtTheClose) {
  wired_session w;
  put(w.upstream_far, "HTTP/1.0 200 OK\r\n\r\nsmall page");
  ASSERT_EQ(w.read_response(), READ_WAIT);
  shutdown(w.upstream_far, SHUT_WR);
  EXPECT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(w.s->response.state, PROXY_SEND);
  // The response had no length, so the body is whatever lay between the header and the close:
  // "small page", 10 bytes. The length is filled in afterwards, and from there the message is
  // handled like one that declared it.
  EXPECT_EQ(w.s->response.msg.body.length, 10);
  EXPECT_EQ(w.s->upstream.fd, 0) << "the upstream is shut down";
  // The descriptor number is set aside and not closed at once. Were it closed while another
  // handler could still use it, the kernel might give the same number to a new connection in the
  // meantime.
  EXPECT_GT(w.s->retired_upstream, 0) << "and kept until nothing can use it";
  EXPECT_EQ(w.s->request.connected, 0) << "the next request connects again";
}

// --- the filter in force, reloaded ------------------------------------------------

adblock_filter *one_rule_filter(const char *rule) {
  // Rules first, then finish: the filter is ready for matching only after that call. The caller
  // owns the result until it hands it to live_filter_install or returns it from the loader.
  adblock_filter *filter = adblock_filter_create();
  ks_string line(rule);
  (void)adblock_filter_add_line(filter, &line, 1);
  (void)adblock_filter_finish(filter);
  return filter;
}

// What the reload thread loads next: a rule, or nothing at all.
const char *g_next_rule = nullptr;
// Runs in the reload thread. The test sets g_next_rule before it asks for a reload, so each load
// sees the rule meant for it. A loader reports through accepted how many rules it took; with 0 the
// filter it returns is not put into force.
adblock_filter *load_next(int *accepted) {
  if (g_next_rule == nullptr) {
    *accepted = 0;
    return adblock_filter_create();
  }
  *accepted = 1;
  return one_rule_filter(g_next_rule);
}

// live_filter_for ties the request to the filter now in force and keeps that filter alive as long
// as the request exists. Here this ends on return, so judging leaves no old filter behind and does
// not disturb the counts the test makes.
filter_decision judge(const char *host) {
  filter_request_ptr request(new adblock_request());
  http_fill_filter_request(request.get(), false, host, "/x", "", "");
  return http_filter_request(live_filter_for(request.get()), request.get());
}

template <typename Pred>
bool eventually(Pred pred) {
  // Polls every 10 ms, at most 500 times, so a condition that never comes true costs about 5
  // seconds. The final call after the loop decides the result, which catches a condition met
  // during the last sleep.
  for (int i = 0; i < 500 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

TEST(LiveFilter, ReloadSwapsAndFreesTheOldFilterWhenTheLastRequestEnds) {
  adblock_global_init();
  glog.level = LEVEL_ERROR + 1;
  reclaim_init(0);
  // Filters still alive from elsewhere are included in this number, so the expectations below are
  // written as differences from it.
  const int alive_before = live_filter_generations_alive();
  // The rule applies to images alone. A request for "/a" does not show its type, so the filter can
  // only defer, and the decision has to be made with the response's content type. That is what
  // makes the request hold on to its filter.
  live_filter_install(one_rule_filter("||old.example^$image"));
  const adblock_filter *old_filter = live_filter();
  // A request judged by the old filter keeps it for its response, which
  // the old filter judges again by its type.
  filter_request_ptr kept(new adblock_request());
  http_fill_filter_request(kept.get(), false, "old.example", "/a", "", "");
  EXPECT_EQ(http_filter_request(live_filter_for(kept.get()), kept.get()), FILTER_DEFER);

  ASSERT_EQ(live_filter_start_reloader(load_next), 0);
  g_next_rule = "||new.example^";
  int done = live_filter_reloads_done();
  ASSERT_TRUE(live_filter_request_reload("test"));
  // The swap happens in another thread, so the test waits for the counter of finished reloads to
  // pass the value noted before the request was made. Looking at the filter straight away could
  // still show the old one.
  ASSERT_TRUE(eventually([&] { return live_filter_reloads_done() > done; }));
  EXPECT_NE(live_filter(), old_filter);
  EXPECT_EQ(judge("new.example"), FILTER_BLOCK);
  EXPECT_NE(judge("old.example"), FILTER_BLOCK);
  EXPECT_EQ(live_filter_generations_alive(), alive_before + 2) << "the kept request holds it";
  EXPECT_EQ(kept->filter, old_filter);
  // The old filter still blocks the image although it is no longer in force. Judged by the new
  // one, which has no rule for this host, the response would have passed halfway through its
  // request's decision.
  EXPECT_EQ(http_filter_response(kept->filter, kept.get(), "image/gif"), FILTER_BLOCK);
  // The kept request was the last user of the old filter, so its end frees it. The count falls by
  // one, and the filter in force remains.
  kept.reset();
  EXPECT_TRUE(eventually([&] { return live_filter_generations_alive() == alive_before + 1; }));

  // Rule files that yield no rule keep the running filter.
  const adblock_filter *running = live_filter();
  g_next_rule = nullptr;
  done = live_filter_reloads_done();
  ASSERT_TRUE(live_filter_request_reload("test"));
  ASSERT_TRUE(eventually([&] { return live_filter_reloads_done() > done; }));
  EXPECT_EQ(live_filter(), running);
  EXPECT_EQ(judge("new.example"), FILTER_BLOCK);
  live_filter_install(nullptr);
  EXPECT_TRUE(eventually([&] { return live_filter_generations_alive() == alive_before; }));
}

// --- request pipeline with a filter ---------------------------------------------

class PipelineTest : public EngineTest {
 protected:
  // The filter is built once for all tests of the suite, since none of them changes it. Installing
  // it hands over ownership, so filter_ serves just as a name for it afterwards.
  static void SetUpTestSuite() {
    adblock_global_init();
    filter_ = adblock_filter_create();
    int line_no = 0;
    // The hosts stand for the possible outcomes: blocked.example is refused at the request,
    // white.example is excepted, and late.example can be settled only once the response's type is
    // known. The last rule hides elements, so pages of late.example are also rewritten. A host
    // without a rule passes.
    for (const char *rule : {"||blocked.example^", "@@||white.example^", "||late.example^$script",
                             "late.example##.ad"}) {
      ks_string line(rule);
      (void)adblock_filter_add_line(filter_, &line, ++line_no);
    }
    ASSERT_EQ(adblock_filter_finish(filter_), 0);
    live_filter_install(filter_);
  }
  static void TearDownTestSuite() {
    live_filter_install(nullptr);  // frees it
    filter_ = nullptr;
  }

  // Looks at the reply without taking it out of its slot, so the session is left as it was. No
  // reply and an empty reply both give an empty string.
  static std::string queued_reply_bytes(session *s) {
    queued_reply *reply = s->response.out.reply.peek();
    return reply ? std::string(reply->data, static_cast<size_t>(reply->length)) : std::string();
  }
  static adblock_filter *filter_;
};
adblock_filter *PipelineTest::filter_ = nullptr;

std::string get(const char *host, const char *target) {
  return std::string("GET ") + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST_F(PipelineTest, RequestTimeOutcomes) {
  const std::string service = QM_SERVICE_ADDRESS;
  // The reply for a blocked host depends on the target: ".gif" gets the image reply for blocked
  // pictures, ".js" the script even with a query behind it, and anything else the plain image. The
  // upload has a declared body of 200000 bytes and goes direct before it is judged, so it passes
  // although its host is blocked.
  struct {
    const char *name;
    std::string request;
    read_result result;
    int request_state;
    int response_state;
    std::string reply;  // queued for the client; empty: none
    bool kept;          // the filter request is kept for the response
  } const cases[] = {
      {"blocked image", get("blocked.example", "/a.gif"), READ_REPLY, PROXY_NEW, PROXY_NEW,
       std::string(canned_reply_bytes(REPLY_BLOCKED_IMAGE)), false},
      {"blocked script", get("blocked.example", "/a.js?x=1"), READ_REPLY, PROXY_NEW, PROXY_NEW,
       std::string(canned_reply_bytes(REPLY_SCRIPT)), false},
      {"blocked other", get("blocked.example", "/page"), READ_REPLY, PROXY_NEW, PROXY_NEW,
       std::string(canned_reply_bytes(REPLY_IMAGE)), false},
      {"whitelisted", get("white.example", "/"), READ_FORWARD, PROXY_SEND, PROXY_NEW, "", false},
      {"deferred", get("late.example", "/lib"), READ_FORWARD, PROXY_SEND, PROXY_NEW, "", true},
      {"binary upload",
       "POST /up HTTP/1.1\r\nHost: blocked.example\r\nContent-Length: 200000\r\n\r\n", READ_FORWARD,
       PROXY_DIRECT, PROXY_NEW, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wired_session w(false);
    put(w.client_far, c.request);
    EXPECT_EQ(w.read_request(), c.result);
    EXPECT_STREQ(proxy_state_name(w.s->request.state), proxy_state_name(c.request_state));
    EXPECT_STREQ(proxy_state_name(w.s->response.state), proxy_state_name(c.response_state));
    EXPECT_EQ(queued_reply_bytes(w.s), c.reply);
    // The slot is 0 because this is the session's first forwarded request. Just the deferred one
    // leaves a record there; for the others the outcome is settled and the response needs no
    // second judgement.
    EXPECT_EQ(w.s->pipeline.in_flight[0].peek() != nullptr, c.kept);
    EXPECT_EQ(w.s->pipeline.forwarded, c.request_state == PROXY_SEND ? 1u : 0u);
    EXPECT_EQ(w.s->upstream.fd, 0) << "nothing was connected";
    if (c.result == READ_FORWARD && c.request_state == PROXY_SEND) {
      EXPECT_EQ(std::string(w.s->request.msg.bytes()), c.request) << "forwarded as received";
    }
  }

  // The service address: its root is the certificate download (a 503 while
  // no HTTPS engine runs), any longer path the error script.
  wired_session root(false);
  put(root.client_far, get(service.c_str(), "/"));
  EXPECT_EQ(root.read_request(), READ_REPLY);
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix without scanning the whole reply.
  EXPECT_EQ(queued_reply_bytes(root.s).rfind("HTTP/1.0 503", 0), 0u) << queued_reply_bytes(root.s);
  wired_session path(false);
  put(path.client_far, get(service.c_str(), "/x"));
  EXPECT_EQ(path.read_request(), READ_REPLY);
  const std::string script = queued_reply_bytes(path.s);
  // The expected ending is 9 characters long. Checking the end alone keeps the test independent of
  // the reply's header.
  EXPECT_EQ(script.substr(script.size() - 9), "['error']");
}

TEST_F(PipelineTest, EachRequestIsFramedByItsOwnLength) {
  // A request without a body, then one with a chunked body, then a third one,
  // all in one segment: each is forwarded alone, the rest waits for it.
  const std::string first = "GET /a HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
  // The chunk's data contains a zero byte and is followed by a trailer line. The end must
  // therefore be found by counting the 3 bytes of the chunk and then reading up to the empty line
  // after "T: 1"; a text search through the data would stop at the zero.
  const std::string second =
      "POST /b HTTP/1.1\r\nHost: www.example.org\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nx" +
      std::string(1, '\0') + "y\r\n0\r\nT: 1\r\n\r\n";
  const std::string third = "GET /c HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
  wired_session w;
  put(w.client_far, first + second + third);
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), first);
  EXPECT_EQ(w.s->request.msg.next_size(), static_cast<int>(second.size() + third.size()));
  // Remembers where the second request lies in the buffer. The check after the next read compares
  // addresses, not contents, to show that the bytes were not moved.
  const char *const second_at = w.s->request.msg.next_view().data();
  // The writer sent it; the next read takes the pipelined bytes first.
  proxy_reset_message(&w.s->request);
  // The test does the writer's part: the message is reset and the half returns to PROXY_NEW. The
  // reset must drop the finished request alone and leave the bytes behind it, which the next read
  // turns into a request without receiving anything.
  w.s->request.state = PROXY_NEW;
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), second);
  EXPECT_EQ(w.s->request.msg.chars(), second_at) << "read where it lay, not copied";
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), third);
  EXPECT_EQ(w.s->request.msg.next_size(), 0);

  // A blocked request and the one after it: both judged, in turn.
  wired_session b(false);
  put(b.client_far, get("blocked.example", "/a.gif") + first);
  ASSERT_EQ(b.read_request(), READ_REPLY);
  EXPECT_EQ(queued_reply_bytes(b.s), std::string(canned_reply_bytes(REPLY_BLOCKED_IMAGE)));
  // The state needs no correction here, unlike after a forwarded request: answering a request
  // inside the proxy already leaves the half as PROXY_NEW.
  proxy_reset_message(&b.s->request);
  ASSERT_EQ(b.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(b.s->request.msg.bytes()), first);
}

TEST_F(PipelineTest, RequestsThatCannotBeFramedGoDirectAtOnce) {
  // In these requests the end is missing, contradictory, or stated in a form the proxy does not
  // follow. With two different lengths, for example, the proxy and the server could disagree on
  // where the next request begins, so none after it may be judged either, and both halves go
  // direct.
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
      {"identity coding", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n"},
      {"bare LF", "GET /hello HTTP/1.1\nHost: a\n\n"},
      {"HTTP/0.9", "GET /hello\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    wired_session w;
    put(w.client_far, c.bytes);
    EXPECT_EQ(w.read_request(), READ_FORWARD);
    EXPECT_EQ(w.s->request.state, PROXY_DIRECT);
    EXPECT_EQ(w.s->response.state, PROXY_DIRECT) << "the whole connection";
    EXPECT_EQ(std::string(w.s->request.msg.bytes()), c.bytes) << "forwarded untouched";
  }
}

TEST_F(PipelineTest, WhitelistedResponseIsRelayedAndTheNextRequestIsJudgedAgain) {
  wired_session w;
  // The order of the hosts matters: the first request keeps no record, the second does. Two
  // identical responses are then treated differently, which shows that each is paired with its own
  // request.
  for (const char *host : {"white.example", "late.example"}) {
    put(w.client_far, get(host, "/page"));
    ASSERT_EQ(w.read_request(), READ_FORWARD);
    proxy_reset_message(&w.s->request);
    w.s->request.state = PROXY_NEW;
  }
  const std::string page = "<html><head></head><body><div class=\"ad\">x</div></body></html>";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page;
  // Both responses in one read: the first goes out as it came, without a
  // decision, and the bytes after its end wait as the next response.
  put(w.upstream_far, response + response);
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(w.s->response.state, PROXY_SEND);
  EXPECT_EQ(std::string(w.s->response.msg.bytes()), response);
  EXPECT_EQ(w.s->response.response_done, 1);
  EXPECT_EQ(w.s->response.msg.next_size(), static_cast<int>(response.size()));
  // Written and counted, as the worker does.
  proxy_reset_message(&w.s->response);
  w.s->response.state = PROXY_NEW;
  w.s->response.response_done = 0;
  // Moves the session on to the second request, whose record was kept. Without this step the next
  // response would still count as the answer to the first one and would leave unchanged.
  w.s->pipeline.completed = 1;
  // The second is judged with its own request, and rewritten.
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  const std::string out(w.s->response.msg.bytes());
  // The hiding rule for class "ad" appears as a style added to the page. Its text was not in the
  // response that was sent, so finding it proves the rewrite.
  EXPECT_NE(out.find("display: none"), std::string::npos) << out;
  EXPECT_EQ(w.s->response.response_done, 1);
}

// A rewritten response is rebuilt with the next response's bytes, received
// behind it, kept after it: that one is then read and rewritten in turn.
TEST_F(PipelineTest, ARewrittenResponseKeepsTheNextOneBehindIt) {
  wired_session w;
  for (int i = 0; i < 2; ++i) {
    put(w.client_far, get("late.example", "/page"));
    ASSERT_EQ(w.read_request(), READ_FORWARD);
    proxy_reset_message(&w.s->request);
    w.s->request.state = PROXY_NEW;
  }
  const std::string page = "<html><head></head><body><div class=\"ad\">x</div></body></html>";
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page;
  put(w.upstream_far, response + response);
  for (uint32_t n = 1; n <= 2; ++n) {
    SCOPED_TRACE(testing::Message() << "response " << n);
    ASSERT_EQ(w.read_response(), READ_FORWARD);
    const std::string out(w.s->response.msg.bytes());
    EXPECT_NE(out.find("display: none"), std::string::npos) << out;
    // A rewrite builds a new message of another length. The bytes received behind the old one must
    // move along unchanged; in the second round nothing follows, so the view is empty.
    EXPECT_EQ(std::string(w.s->response.msg.next_view()), n == 1 ? response : "");
    proxy_reset_message(&w.s->response);
    w.s->response.state = PROXY_NEW;
    w.s->response.response_done = 0;
    w.s->pipeline.completed = n;
  }
}

TEST_F(PipelineTest, ReplyWaitsForTheEarlierResponse) {
  wired_session w;
  put(w.client_far, get("late.example", "/lib") + get("blocked.example", "/a.gif"));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  EXPECT_EQ(w.read_request(), READ_HELD) << "a response is due";
  EXPECT_EQ(queued_reply_bytes(w.s), "") << "nothing for the client's writer yet";
  ASSERT_NE(w.s->pipeline.held_reply.peek(), nullptr);
  EXPECT_EQ(std::string(w.s->pipeline.held_reply.peek()->data,
                        static_cast<size_t>(w.s->pipeline.held_reply.peek()->length)),
            std::string(canned_reply_bytes(REPLY_BLOCKED_IMAGE)));
  // A response relayed as it arrives is followed to its end.
  put(w.upstream_far,
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nabc");
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  // A plain-text response needs neither a block nor a rewrite here, so it goes out as it arrives
  // instead of being gathered. The half still counts the body, as the reply that is waiting may go
  // out only after its end.
  EXPECT_EQ(w.s->response.state, PROXY_DIRECT);
  EXPECT_EQ(w.s->response.response_done, 0);
  proxy_reset_message(&w.s->response);
  // The body has 6 bytes and "abc" came before, so "def" completes it. The remaining 8 bytes
  // belong to the next response and must not be sent along with this chunk, as the held reply has
  // to fit in between.
  put(w.upstream_far, "defHTTP/1.1");
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(w.s->response.recv_len, 3) << "the body's end";
  EXPECT_EQ(w.s->response.msg.next_size(), 8) << "the next response";
  EXPECT_EQ(w.s->response.response_done, 1);
  EXPECT_EQ(w.s->response.state, PROXY_NEW);
  // Its bytes were copied once, out of the worker's buffer, into the buffer
  // the next response is gathered in.
  EXPECT_FALSE(w.s->response.msg.holds_bytes()) << "the relayed chunk is no message";
  const char *const next_at = w.s->response.msg.next_view().data();
  w.s->response.recv_len = 0;  // the chunk was written
  (void)w.read_response();
  EXPECT_EQ(w.s->response.recv_buf, next_at) << "read where they lay";
  EXPECT_EQ(w.s->response.recv_len, 8);
}

// A pipelined request cut by the end of a read goes on in the buffer it
// started in, however much of it follows: the earlier request's bytes before
// it are given up, and the buffer grows only when the request needs it.
TEST_F(PipelineTest, APipelinedRequestCutByAReadGoesOnWhereItLies) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
  const std::string body(40000, 'p');
  const std::string second = "POST /b HTTP/1.1\r\nHost: www.example.org\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string third = "GET /c HTTP/1.1\r\nHost: www.example.org\r\n\r\n";
  // Twenty bytes end inside the second request's "Host" line, so the first read leaves a request
  // whose header is not complete and whose length is not yet known.
  const size_t cut = 20;
  wired_session w;
  put(w.client_far, first + second.substr(0, cut));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), first);
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  ASSERT_EQ(w.read_request(), READ_WAIT);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), second.substr(0, cut));
  // The first request is 42 bytes long, and the second keeps its place behind it, starting at
  // offset 42 instead of being moved to the front of the buffer.
  EXPECT_EQ(w.s->request.msg.start, static_cast<int32_t>(first.size())) << "where it lay";
  // The rest of it, and the next request, arrive over several reads.
  put(w.client_far, second.substr(cut) + third);
  read_result r = READ_WAIT;
  // How many reads the 40000 bytes take depends on the receive size, so the loop allows several.
  // If the request never completes, it stops after eight and the next line fails with READ_WAIT.
  for (int i = 0; i < 8 && r == READ_WAIT; ++i) r = w.read_request();
  ASSERT_EQ(r, READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), second);
  EXPECT_EQ(w.s->request.msg.chars()[w.s->request.msg.len - 1], 'p');
  EXPECT_EQ(std::string(w.s->request.msg.next_view()), third);
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), third);
}

// A response header longer than the bound is not followed, however its
// bytes arrive: its end beyond the bound, in the first read or in a later
// one, makes the rest of the connection relayed untouched.
TEST_F(PipelineTest, AResponseHeaderOverTheBoundIsUnframedWhateverItsSegments) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nX-Long: " + std::string(HEADER_MAX_WITHOUT_END + 4000, 'b') +
      "\r\nContent-Length: 4\r\n\r\n";
  // The first size is the whole response, so the header's end lies beyond the bound but is already
  // there to be found. With 4000 the bound has not been reached after the first read, and the end
  // arrives later. Both must come out alike.
  for (const size_t first : {head.size() + 4, size_t{4000}}) {
    SCOPED_TRACE(first);
    wired_session w;
    put(w.client_far, get("www.example.org", "/long"));
    ASSERT_EQ(w.read_request(), READ_FORWARD);
    const std::string response = head + "yyyy";
    put(w.upstream_far, response.substr(0, first));
    read_result result = w.read_response();
    if (first < response.size()) {
      ASSERT_EQ(result, READ_WAIT) << "header incomplete, within the bound";
      put(w.upstream_far, response.substr(first));
      result = w.read_response();
    }
    EXPECT_EQ(result, READ_FORWARD);
    EXPECT_EQ(w.s->response.state, PROXY_DIRECT);
    EXPECT_TRUE(w.s->pipeline.is_unframed());
    EXPECT_EQ(w.s->response.response_done, 0) << "never counted as ended";
  }
}

TEST_F(PipelineTest, AtPipelineMaxTheClientWaitsUntilAResponseEnds) {
  wired_session w;
  // Sets up a full pipeline without sending all those requests: the number under way is what was
  // forwarded less what was completed, and nothing has been completed.
  w.s->pipeline.forwarded = PIPELINE_MAX;  // none of their responses has ended
  const std::string request = get("late.example", "/lib");
  put(w.client_far, request);
  ASSERT_EQ(w.read_request(), READ_HELD) << "the client is not read meanwhile";
  EXPECT_EQ(w.s->request.state, PROXY_NEW);
  EXPECT_EQ(w.s->pipeline.client_parked, 1);
  EXPECT_EQ(w.s->pipeline.unframed, 0);
  // The request has been received but not judged: its bytes stay in the half as the next message.
  // Another read can therefore take it up later even if the client sends nothing more.
  EXPECT_EQ(std::string(w.s->request.msg.next_view()), request);
  // One response ends and the client is armed again (unpark_client): the
  // request waiting in the half is judged and forwarded, still framed.
  w.s->pipeline.completed = 1;
  w.s->pipeline.client_parked = 0;
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(w.s->request.state, PROXY_SEND);
  // The counter is a running total and not the number under way, so it goes past PIPELINE_MAX.
  // With one response completed, the number under way is again exactly the maximum.
  EXPECT_EQ(w.s->pipeline.forwarded, PIPELINE_MAX + 1);
  EXPECT_EQ(w.s->pipeline.unframed, 0);
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), request);
  // A connection relayed untouched counts no responses: nothing waits there.
  wired_session u;
  u.s->pipeline.forwarded = PIPELINE_MAX;
  u.s->pipeline.unframed = 1;
  put(u.client_far, request);
  EXPECT_EQ(u.read_request(), READ_FORWARD);
  EXPECT_EQ(u.s->pipeline.client_parked, 0);
}

TEST_F(PipelineTest, AHeadResponseHasNoBodyAndA101MakesATunnel) {
  wired_session w;
  put(w.client_far, "HEAD /a HTTP/1.1\r\nHost: late.example\r\n\r\n");
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  // One bit for each request under way, here bit 0 for the first. It has to be noted with the
  // request, because the response to a HEAD looks just like one to a GET: the header below
  // declares 500 bytes that will never come.
  EXPECT_EQ(w.s->pipeline.bodiless & 1u, 1u);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 500\r\n\r\n";
  put(w.upstream_far, head);
  ASSERT_EQ(w.read_response(), READ_FORWARD) << "whole at once, no body waited for";
  EXPECT_EQ(w.s->response.state, PROXY_SEND);
  EXPECT_EQ(w.s->response.responses_read, 1u);
  EXPECT_EQ(w.s->pipeline.unframed, 0);
  EXPECT_EQ(std::string(w.s->response.msg.bytes()), head);

  wired_session u;
  put(u.client_far, "GET /chat HTTP/1.1\r\nHost: late.example\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_EQ(u.read_request(), READ_FORWARD);
  EXPECT_EQ(u.s->pipeline.bodiless & 1u, 0u);
  put(u.upstream_far, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_EQ(u.read_response(), READ_FORWARD);
  // The 101 answer ends HTTP on this connection in both directions. The mark is set by the
  // response, but it governs how the request half treats the bytes it reads afterwards.
  EXPECT_EQ(u.s->pipeline.tunnel, 1);
  // The writer is done with the upgrade request: what the client sends now
  // is relayed, never judged.
  proxy_reset_message(&u.s->request);
  u.s->request.state = PROXY_NEW;
  put(u.client_far, "GET /x.gif HTTP/1.1\r\nHost: ads.example\r\n\r\n");
  ASSERT_EQ(u.read_request(), READ_FORWARD);
  EXPECT_EQ(u.s->request.state, PROXY_DIRECT);
  // Still the upgrade request alone: the bytes in the tunnel look like a request but are not
  // counted as one, since no HTTP response will answer them.
  EXPECT_EQ(u.s->pipeline.forwarded, 1u);
}

TEST_F(PipelineTest, BodyInThreeSegmentsIsForwardedWhole) {
  glog.level = LEVEL_DEBUG;
  wired_session w(false);
  // The body comes in parts of 300, 300 and 400 bytes. The first arrives with the header, so the
  // progress lines show 300, 600 and then the full 1000, with the header's own bytes not counted.
  const std::string head =
      "POST /form HTTP/1.1\r\nHost: late.example\r\nContent-Length: 1000\r\n\r\n";
  const std::string body(1000, 'b');
  ::testing::internal::CaptureStdout();
  put(w.client_far, head + body.substr(0, 300));
  EXPECT_EQ(w.read_request(), READ_WAIT);
  put(w.client_far, body.substr(300, 300));
  EXPECT_EQ(w.read_request(), READ_WAIT);
  put(w.client_far, body.substr(600));
  EXPECT_EQ(w.read_request(), READ_FORWARD);
  const std::string out = ::testing::internal::GetCapturedStdout();
  glog.level = 5;
  EXPECT_NE(out.find(" request body received:300/1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" request body received:600/1000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" request body received:1000\n"), std::string::npos) << out;
  EXPECT_EQ(std::string(w.s->request.msg.bytes()), head + body);
}

TEST_F(PipelineTest, ResponseIsJudgedWithTheRequestItAnswers) {
  wired_session w;
  put(w.client_far, get("late.example", "/lib"));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  // Kept as a plain pointer just to recognise the record again. It moves from the session's slot
  // into the response's message, and comparing the addresses shows that the same object was passed
  // on and not a new one built.
  adblock_request *first = w.s->pipeline.in_flight[0].peek();
  ASSERT_NE(first, nullptr) << "kept with the request forwarded";
  // The header declares 5 bytes but brings none, which stops the response halfway: its request's
  // record has been taken, and the judgement is not finished. The second request is sent in
  // exactly this gap.
  put(w.upstream_far, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n");
  ASSERT_EQ(w.read_response(), READ_WAIT) << "a page to rewrite: its body is gathered";
  EXPECT_EQ(w.s->response.msg.judged.get(), first) << "taken out of the session with the header";
  EXPECT_EQ(w.s->pipeline.in_flight[0].peek(), nullptr);
  // A request the client sends meanwhile does not disturb the judgement.
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  put(w.client_far, get("late.example", "/next"));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  EXPECT_EQ(w.s->response.msg.judged.get(), first);
  put(w.upstream_far, "hello");
  EXPECT_EQ(w.read_response(), READ_FORWARD);
  // Once the response is complete the record has served its purpose and is released, so that it
  // cannot be applied to the next response.
  EXPECT_EQ(w.s->response.msg.judged.get(), nullptr);
  EXPECT_STREQ(w.s->pipeline.in_flight[1].peek()->url.c_str(), "http://late.example/next")
      << "the next request's record waits for its own response";
}

TEST_F(PipelineTest, ScriptBlockedAtResponseTimeClosesOnlyTheUpstream) {
  wired_session w;
  put(w.client_far, get("late.example", "/lib"));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  // The 9 bytes of body are never sent. The content type is enough to decide, so the script is
  // replaced as soon as the header is in.
  put(w.upstream_far,
      "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: 9\r\n\r\n");
  EXPECT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(std::string(w.s->response.msg.bytes()), canned_reply_bytes(REPLY_SCRIPT));
  EXPECT_EQ(w.s->response.state, PROXY_SEND);
  // The server would still send the rest of a script nobody will read, and those bytes would be
  // taken for the next response. Dropping the upstream avoids that, while the client's connection
  // stays and gets the replacement.
  EXPECT_EQ(w.s->upstream.fd, 0);
  EXPECT_EQ(w.s->request.connected, 0) << "the next forwarded request connects again";
  EXPECT_GT(w.s->client.fd, 0);
  char byte;
  EXPECT_EQ(recv(w.upstream_far, &byte, 1, MSG_DONTWAIT), 0) << "the server sees the close";
}

// --- writer --------------------------------------------------------------------

// Event sets of their own, so that the writer's registrations can be driven
// by hand.
class WriterTest : public EngineTest {
 protected:
  // Resets the shared settings first, then gives the engine two fresh event sets. No worker thread
  // waits on them, so registrations made by the code under test stay until the test itself
  // collects them.
  void SetUp() override {
    EngineTest::SetUp();
    gengine.read_epoll = epoll_create1(EPOLL_CLOEXEC);
    gengine.write_epoll = epoll_create1(EPOLL_CLOEXEC);
  }
  void TearDown() override {
    close(gengine.read_epoll);
    close(gengine.write_epoll);
    gengine.read_epoll = gengine.write_epoll = -1;
  }
  // Handles writable events until `far` received `expected` bytes.
  static std::string pump(wired_session &w, int far, size_t expected) {
    // Alternates between reading the far end and serving one writable event. Both are needed: the
    // writer can go on only after draining has made room. The wait of 10 ms and the bound on the
    // rounds end the loop if bytes go missing, and the last drain picks up surplus bytes so that
    // the caller's size check notices them.
    std::string got;
    for (int spins = 0; got.size() < expected && spins < 100000; ++spins) {
      got += drain(far);
      epoll_event ev{};
      if (epoll_wait(gengine.write_epoll, &ev, 1, 10) == 1) {
        EXPECT_EQ(write_worker(0, w.s, event_direction(ev.data.u64)), WRITE_OK);
      }
    }
    got += drain(far);
    return got;
  }
};

void shrink_send_buffer(int fd) {
  // A small request; the kernel adjusts it to its own limits, so the real size may differ. The
  // tests depend just on the buffer being much smaller than what they send, so that a write stops
  // partway.
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

TEST_F(WriterTest, ReplyQueuedWhileALongerOutputIsWrittenFollowsIt) {
  wired_session w;
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  ASSERT_EQ(arm_read(w.s, HALF_RESPONSE, w.s->upstream.fd, EPOLL_OP_ADD), 0);
  shrink_send_buffer(w.s->client.fd);

  proxy *response = &w.s->response;
  // Far more than the shrunken send buffer takes. The letters repeat every 23 bytes, a length that
  // does not divide the usual block sizes, so a block that is lost, repeated or out of place
  // changes the text.
  std::string page(600000, 0);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + i % 23);
  response->msg.assign(page);
  response->state = PROXY_SEND;
  ASSERT_EQ(output_forward(w.s, response), WRITE_OK);
  ASSERT_TRUE(response->out.writer & WRITER_ACTIVE) << "the page waits for the client";

  // The client's next request was answered by the proxy itself.
  const std::string_view blocked = canned_reply_bytes(REPLY_IMAGE);
  auto reply = std::make_unique<queued_reply>();
  reply->data = blocked.data();
  reply->length = static_cast<int32_t>(blocked.size());
  // The slot takes over the reply object. It is separate from the message that holds the page,
  // which is why queuing the reply cannot overwrite output that is still being sent.
  response->out.reply.put(std::move(reply));
  ASSERT_EQ(output_send_reply(w.s, response), WRITE_OK);
  EXPECT_TRUE(response->out.writer & WRITER_REPLY) << "the reply waits in its own slot";

  const std::string got = pump(w, w.client_far, page.size() + blocked.size());
  ASSERT_EQ(got.size(), page.size() + blocked.size());
  EXPECT_TRUE(got.compare(0, page.size(), page) == 0) << "the page arrives whole, first";
  // The reply begins right after the page's last byte. Sent any earlier, it would have landed
  // inside the page's declared content as the client sees it.
  EXPECT_EQ(got.substr(page.size()), blocked);
  EXPECT_EQ(response->out.writer.load(), 0u);
  EXPECT_EQ(response->msg.room(), 0) << "no buffer kept";
  EXPECT_EQ(response->state, PROXY_NEW);
}

TEST_F(WriterTest, ChunkThatMustWaitIsKeptApartFromTheReceiveBuffer) {
  wired_session w;
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  ASSERT_EQ(arm_read(w.s, HALF_RESPONSE, w.s->upstream.fd, EPOLL_OP_ADD), 0);
  shrink_send_buffer(w.s->client.fd);
  // Fill the client's socket so that the chunk cannot be sent whole.
  const std::string filler(200000, 'f');
  // The socket takes just part of the 200000 bytes, and that number is kept: it tells where the
  // filler ends and the chunk begins in what the client receives later.
  ssize_t queued = send(w.s->client.fd, filler.data(), filler.size(), MSG_DONTWAIT);
  ASSERT_GT(queued, 0);

  const std::string chunk(RECV_BUF_SIZE, 'c');
  // A line that is not HTTP, so that the half goes direct and its output refers to the receive
  // buffer. The test then fills that buffer by hand, because what matters is the size of the chunk
  // and not how it came in.
  put(w.upstream_far, "SSH-2.0-not http\r\n");
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  // Pretend the receive brought a full buffer of relayed bytes.
  memcpy(w.s->response.recv_buf, chunk.data(), chunk.size());
  w.s->response.recv_len = static_cast<int32_t>(chunk.size());
  ASSERT_EQ(output_forward(w.s, &w.s->response), WRITE_OK);
  // The worker's buffer is reused for the next event of another session.
  memset(worker_recv_buffer(), 'X', RECV_BUF_SIZE);

  const std::string got = pump(w, w.client_far, static_cast<size_t>(queued) + chunk.size());
  ASSERT_EQ(got.size(), static_cast<size_t>(queued) + chunk.size());
  // The receive buffer was overwritten with 'X' while part of the chunk was still waiting. Had the
  // writer kept a pointer into it, those letters would show up here among the expected ones.
  EXPECT_EQ(got.substr(static_cast<size_t>(queued)), chunk);
  EXPECT_EQ(w.s->response.out.writer.load(), 0u);
  EXPECT_FALSE(w.s->response.out.owned) << "the copy is gone once written";
}

TEST_F(WriterTest, BulkRelayGrowsItsReceivesAndShrinksThemForASlowDestination) {
  wired_session w;
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  ASSERT_EQ(arm_read(w.s, HALF_RESPONSE, w.s->upstream.fd, EPOLL_OP_ADD), 0);
  proxy *response = &w.s->response;
  response->state = PROXY_DIRECT;
  // The bytes repeat every 97, which divides none of the power-of-two sizes in use, and the seed
  // makes chunks differ. A piece relayed twice or in the wrong place is then noticed.
  auto pattern = [](size_t n, char seed) {
    std::string bytes(n, 0);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(seed + i % 97);
    return bytes;
  };

  // A destination that keeps up: each chunk sent whole doubles the next
  // receive; from the second size on, chunks go through the half's pipe.
  std::string sent_so_far;
  for (int size : {RECV_BUF_SIZE, 2 * RECV_BUF_SIZE, 4 * RECV_BUF_SIZE}) {
    SCOPED_TRACE(size);
    // Checked before the read: the size for this receive is the result of the round before. It
    // grows only after a chunk was written whole, so the three sizes must follow one another in
    // this order.
    EXPECT_EQ(response->relay_size, size);
    const std::string chunk = pattern(static_cast<size_t>(size), static_cast<char>(size));
    put(w.upstream_far, chunk);
    ASSERT_EQ(w.read_response(), READ_FORWARD);
    EXPECT_EQ(response->recv_len, size);
    // The first chunk still passes through memory, so nothing is in the pipe. From twice the basic
    // size on, the pipe holds the whole chunk, and the relay does not copy it into the worker's
    // buffer.
    EXPECT_EQ(response->out.piped, size > RECV_BUF_SIZE ? size : 0);
    ASSERT_EQ(output_forward(w.s, response), WRITE_OK);
    const std::string got = pump(w, w.client_far, chunk.size());
    EXPECT_TRUE(got == chunk) << "relayed unchanged";
  }
  EXPECT_TRUE(response->pipe.is_open());
  EXPECT_EQ(response->relay_size, RELAY_BUF_MAX);

  // A destination that falls behind: the chunk waits in the pipe, and the
  // next receive is small again.
  shrink_send_buffer(w.s->client.fd);
  const std::string big = pattern(RELAY_BUF_MAX / 2, 'k');
  put(w.upstream_far, big);
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  // The pipe may take less than was sent, so the rest of the check works with the amount that
  // really moved.
  const size_t moved = static_cast<size_t>(response->out.piped);
  ASSERT_GT(moved, 0u);
  ASSERT_EQ(output_forward(w.s, response), WRITE_OK);
  EXPECT_TRUE(response->out.writer & WRITER_ACTIVE) << "waiting for the client";
  EXPECT_FALSE(response->out.owned) << "nothing copied into memory";
  const std::string got = pump(w, w.client_far, moved);
  EXPECT_TRUE(got == big.substr(0, moved));
  // Falling behind once takes the size from its maximum straight back to the smallest and not down
  // by a step, so a slow client does not keep large amounts waiting inside the proxy.
  EXPECT_EQ(response->relay_size, RECV_BUF_SIZE);
  EXPECT_EQ(response->out.writer.load(), 0u);

  // The small receives that follow still go through the open pipe, never
  // through memory, and the rest of the body arrives unchanged.
  const std::string rest = big.substr(moved) + pattern(RECV_BUF_SIZE, 'r');
  put(w.upstream_far, rest);
  std::string relayed;
  while (relayed.size() < rest.size()) {
    ASSERT_EQ(w.read_response(), READ_FORWARD);
    ASSERT_GT(response->out.piped, 0);
    const size_t piece = static_cast<size_t>(response->out.piped);
    ASSERT_EQ(output_forward(w.s, response), WRITE_OK);
    EXPECT_FALSE(response->out.owned);
    relayed += pump(w, w.client_far, piece);
  }
  EXPECT_TRUE(relayed == rest);
  EXPECT_GE(response->pipe.capacity, RECV_BUF_SIZE);
}

// The next response's bytes, received with the one before, go out before
// anything read after them, also once the half relays directly with receives
// large enough for its pipe (the request half made the connection direct).
TEST_F(PipelineTest, TheNextMessagesBytesGoBeforeAPipeMove) {
  wired_session w;
  proxy *response = &w.s->response;
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  const std::string next = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  // Two requests are needed so that two responses are due. Without the second, the bytes behind
  // the first response would not be the beginning of an expected message.
  put(w.client_far, get("late.example", "/a") + get("late.example", "/b"));
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  proxy_reset_message(&w.s->request);
  w.s->request.state = PROXY_NEW;
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  put(w.upstream_far, first + next);
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  ASSERT_EQ(response->msg.next_size(), static_cast<int>(next.size()));
  proxy_reset_message(response);
  response->response_done = 0;
  // Written; meanwhile the connection went direct, after a bulk transfer
  // had grown its receives.
  response->state = PROXY_DIRECT;
  // A receive size this large would by itself choose the pipe. The test combines it with bytes
  // already held in the half, and those came first: moving the socket's "body" into the pipe now
  // would send it ahead of the header it belongs to.
  response->relay_size = RELAY_BUF_MAX;
  put(w.upstream_far, "body");
  ASSERT_EQ(w.read_response(), READ_FORWARD);
  EXPECT_EQ(response->out.piped, 0) << "nothing moved past them";
  EXPECT_EQ(std::string(response->msg.bytes()), next) << "the bytes that came first go first";
}

TEST_F(WriterTest, ReplyToAnIdleClientIsSentAtOnceAndReadingResumes) {
  wired_session w(false);
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  // Consume the registration's first event, as a worker would have.
  epoll_event ev{};
  // The byte raises the event the new registration owes, and the test then reads it away from the
  // session's own end. An event seen after the reply can therefore only come from the reader being
  // armed again.
  put(w.client_far, "x");
  ASSERT_EQ(epoll_wait(gengine.read_epoll, &ev, 1, 1000), 1);
  (void)drain(w.s->client.fd);

  const std::string_view script = canned_reply_bytes(REPLY_SCRIPT);
  auto reply = std::make_unique<queued_reply>();
  reply->data = script.data();
  reply->length = static_cast<int32_t>(script.size());
  w.s->response.out.reply.put(std::move(reply));
  ASSERT_EQ(output_send_reply(w.s, &w.s->response), WRITE_OK);
  EXPECT_EQ(drain(w.client_far), script);
  EXPECT_EQ(w.s->response.out.writer.load(), 0u);
  // The client's source is armed again for its next request.
  put(w.client_far, "GET");
  ASSERT_EQ(epoll_wait(gengine.read_epoll, &ev, 1, 1000), 1);
  EXPECT_EQ(event_session(ev.data.u64), w.s);
  EXPECT_EQ(event_direction(ev.data.u64), HALF_REQUEST);
}

// --- read gate -------------------------------------------------------------------

// Waits briefly for one event of the read set: its flags, or 0.
uint32_t next_read_event(int timeout_ms, uint64_t *data = nullptr) {
  // Taking the event also uses it up: a source registered for edges is not reported a second time
  // for the same bytes. The tests rely on that when they expect 0, which here means that nothing
  // came within the time given.
  epoll_event ev{};
  if (epoll_wait(gengine.read_epoll, &ev, 1, timeout_ms) != 1) return 0;
  if (data) *data = ev.data.u64;
  return ev.events;
}

TEST_F(WriterTest, ReadGateLosesNoEdgeAndLetsNoSecondWorkerRead) {
  wired_session w;
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  uint64_t data = 0;

  // Bytes read whole by a short receive: arming again is free, and the next
  // bytes raise an edge of their own.
  put(w.client_far, "SSH-2.0-x\r\n");
  uint32_t events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN);
  // Does what a worker does with an event: it takes the gate, reads, relays and arms the reader
  // again. Right after it the far end holds the bytes and the gate is back to armed.
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "SSH-2.0-x\r\n");
  EXPECT_EQ(w.s->request.gate.bits.load(), READ_GATE_ARMED);
  EXPECT_EQ(next_read_event(0), 0u) << "nothing to report";
  put(w.client_far, "more");
  events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN);
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "more");

  // An edge for a reader that is busy elsewhere is left behind, unread, and
  // the reader's next arming brings it back.
  w.s->request.gate.bits = 0;
  // The gate was just cleared, which is how it looks while some worker is busy with this half. The
  // event raised by these bytes therefore finds nobody entitled to read.
  put(w.client_far, "late");
  events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN);
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(w.s->request.gate.bits.load(), READ_GATE_PENDING);
  EXPECT_EQ(drain(w.upstream_far), "") << "not read by the second worker";
  // The event set has already delivered its edge and will not repeat it. The pending bit is the
  // only trace that bytes are waiting; losing it would leave the connection silent until the
  // client sent more.
  EXPECT_EQ(next_read_event(0), 0u);
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_MOD), 0);
  events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN) << "the pending edge comes back";
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "late");

  // The last bytes and the end of the stream in one edge: the receive comes
  // back short with the end still unread, so arming looks at the socket again.
  put(w.client_far, "bye");
  // The shutdown comes before the event is fetched, so one edge covers both the bytes and the end.
  // The read returns fewer bytes than it had room for, which normally means that the socket is
  // empty, but here the end has yet to be read.
  ASSERT_EQ(shutdown(w.client_far, SHUT_WR), 0);
  events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLRDHUP);
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "bye");
  EXPECT_TRUE(next_read_event(1000) & EPOLLIN) << "the end of the stream is reported again";
}

// The sweep takes an idle half's read gate to work on the session: only from
// a reader that is armed, and an edge that comes meanwhile is neither read
// nor lost.
TEST_F(WriterTest, ReadGateTakenOutsideAnEventHoldsItsEdgeForTheNextArming) {
  wired_session w;
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  uint64_t data = 0;
  // Succeeds just from the armed state, which it leaves, so the second attempt fails. Whoever gets
  // true must arm the reader again afterwards, or the half would not be read any more.
  ASSERT_TRUE(take_armed_reader(w.s, HALF_REQUEST));
  EXPECT_FALSE(take_armed_reader(w.s, HALF_REQUEST)) << "taken once";
  put(w.client_far, "request");
  uint32_t events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN);
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "") << "no worker reads a half whose gate is taken";
  EXPECT_EQ(w.s->request.gate.bits.load(), READ_GATE_PENDING);
  // A pending edge means that a request has arrived, so the half must not be treated as idle, even
  // though no worker is reading it at the moment.
  EXPECT_FALSE(take_armed_reader(w.s, HALF_REQUEST)) << "an edge waits: not idle";
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_MOD), 0);
  events = next_read_event(1000, &data);
  ASSERT_TRUE(events & EPOLLIN) << "the edge comes back with the gate";
  handle_event(0, gengine.read_epoll, events, data);
  EXPECT_EQ(drain(w.upstream_far), "request");

  // A reader at work (its gate taken by its event) is never taken from.
  w.s->request.gate.bits = 0;
  EXPECT_FALSE(take_armed_reader(w.s, HALF_REQUEST));
}

// --- accept loop -----------------------------------------------------------------

TEST_F(EngineTest, PendingConnectionsWaitWhenOutOfDescriptors) {
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  // The accept loops in the child run until the queue is empty, and on a blocking listener the
  // last call would never return.
  socket_set_nonblock(listener);
  const uint16_t port = bound_port(listener);
  constexpr int kClients = 3;

  // Three pipes tie the two processes together: this one carries the parent's signals to go on,
  // the next the child's answers, and the third the child's standard output. Every step waits for
  // a byte, so the order does not depend on timing.
  int sync[2];
  ASSERT_EQ(pipe(sync), 0);
  int back[2];
  ASSERT_EQ(pipe(back), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The child is a process of its own because it uses up its descriptors; doing so in the test
  // process would break the parent's sockets and the tests that follow.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Done before the descriptors run out, while it is certain to work, and it lets the parent
    // read the log line after the child has ended.
    dup2(out[1], STDOUT_FILENO);
    glog.level = LEVEL_ERROR;
    // Use up every descriptor.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Lowers the limit so that the loop below needs few opens. The loop stops at the first
    // failure, and the last descriptor opened remains in a variable, so that some can be given
    // back later.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    int last = -1;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) last = fd;
    char go = 0;
    if (read(sync[0], &go, 1) != 1) _exit(2);
    accept_pending(listener);
    // A second round within the same second: counted, not logged.
    if (write(back[1], "d", 1) != 1 || read(sync[0], &go, 1) != 1) _exit(2);
    accept_pending(listener);
    // The child leaves through _exit, which does not flush standard output. Without this call the
    // log line would stay in the buffer and be lost. It is _exit so that the test framework's own
    // exit work does not run twice.
    fflush(stdout);
    // Descriptors free again: every client is still in the queue.
    if (write(back[1], "d", 1) != 1 || read(sync[0], &go, 1) != 1) _exit(2);
    // Gives back the last eight descriptors, enough for the four connections in the queue. The
    // count of accepted ones goes to the parent as a single byte.
    for (int fd = last; fd > last - 8; --fd) close(fd);
    char accepted = 0;
    while (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0) ++accepted;
    if (write(back[1], &accepted, 1) != 1) _exit(2);
    _exit(0);
  }
  // The parent's copy of the write end has to go, as the reading loop at the end finishes only
  // when no process holds the pipe open for writing.
  close(out[1]);
  const auto connect_client = [port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
  };
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect_client());
  ASSERT_EQ(write(sync[1], "g", 1), 1);
  char done = 0;
  ASSERT_EQ(read(back[0], &done, 1), 1);
  // One more client, so the second round also has something new to fail on. It makes four in all,
  // the number the child must later find in the queue.
  clients.push_back(connect_client());
  ASSERT_EQ(write(sync[1], "g", 1), 1);
  ASSERT_EQ(read(back[0], &done, 1), 1);
  for (int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "neither refused nor closed: still waiting";
  }
  ASSERT_EQ(write(sync[1], "g", 1), 1);
  char accepted = 0;
  ASSERT_EQ(read(back[0], &accepted, 1), 1);
  EXPECT_EQ(accepted, kClients + 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : clients) close(fd);
  std::string log;
  char block[512];
  ssize_t n;
  while ((n = read(out[0], block, sizeof block)) > 0) log.append(block, static_cast<size_t>(n));
  // Two rounds failed but one line is expected. It names 1 failed accept, since the line was
  // written at the first failure; the second fell into the same second and was just counted.
  EXPECT_EQ(log,
            "listen epoll accept error: Too many open files (1 failed accept(s) since the last "
            "line), pending connections wait\n")
      << "one line a second, with the count";
  close(out[0]);
  close(sync[0]);
  close(sync[1]);
  close(back[0]);
  close(back[1]);
  close(listener);
}

// A plain upstream's connect under way is settled by the request's first
// send: the bytes go out, the half is connected, and the upstream is read.
TEST_F(WriterTest, ConnectUnderWayIsSettledByTheFirstSend) {
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  wired_session w(false);
  ASSERT_EQ(arm_read(w.s, HALF_REQUEST, w.s->client.fd, EPOLL_OP_ADD), 0);
  put(w.client_far, "SSH-2.0-not http\r\n");
  ASSERT_EQ(w.read_request(), READ_FORWARD);
  // Replaces the address bare_session filled in, which nothing would answer, with the test's own
  // listener. It has to happen before upstream_connect, which takes its destination from the
  // session.
  strcpy(w.s->upstream.addr, "127.0.0.1");
  w.s->upstream.port = bound_port(listener);
  ASSERT_EQ(upstream_connect(w.s, &w.s->request), 0);
  ASSERT_GT(w.s->upstream.fd.load(), 0);
  ASSERT_EQ(output_forward(w.s, &w.s->request), WRITE_OK);
  // The connect was started without blocking, and its success shows in the send going through.
  // From then on its time limit must be off, or a long-lived connection would later be ended as a
  // slow connect.
  EXPECT_EQ(w.s->request.connected.load(), 1);
  EXPECT_EQ(w.s->connect_since.load(), 0u) << "no connect time limit runs any more";
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  sockaddr_storage from{};
  const int far = socket_accept(listener, &from);
  ASSERT_GE(far, 0);
  std::string got;
  // The line is 18 bytes long. The loop waits for them at 1 ms a time, at most 200 times, because
  // the bytes cross a real loopback connection and may arrive a little later.
  for (int i = 0; i < 200 && got.size() < 18; ++i) {
    got += drain(far);
    if (got.size() < 18) usleep(1000);
  }
  EXPECT_EQ(got, "SSH-2.0-not http\r\n");
  // The response half reads the new upstream.
  put(far, "SSH-2.0-server\r\n");
  uint64_t data = 0;
  EXPECT_TRUE(next_read_event(1000, &data) & EPOLLIN);
  EXPECT_EQ(event_session(data), w.s);
  EXPECT_EQ(event_direction(data), HALF_RESPONSE);
  close(far);
  close(listener);
}

// An upstream socket gets keep-alive the first time its reader waits on it
// again, unless the upstream has hung up already; registering it is not a
// wait.
TEST_F(WriterTest, UpstreamGetsKeepAliveWhenItsReaderFirstWaitsOnItOpen) {
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  for (const bool hung_up : {false, true}) {
    SCOPED_TRACE(hung_up ? "hung up" : "open");
    wired_session w(false);
    int fd = -1;
    ASSERT_GE(socket_connect("127.0.0.1", bound_port(listener), &fd), 0);
    w.s->upstream.fd = fd;
    w.s->request.connected = 1;
    // Registration arms the reader for the first time but comes before any response, so keep-alive
    // must still be off afterwards. The second arming, with EPOLL_OP_MOD, is what a reader does
    // once it has handled something and waits again.
    ASSERT_EQ(arm_read(w.s, HALF_RESPONSE, fd, EPOLL_OP_ADD), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    // Set by hand in place of a real hang-up event. A peer that has closed needs no probing, so
    // the options are left out for it.
    if (hung_up) w.s->response.gate.hangup = 1;
    ASSERT_EQ(arm_read(w.s, HALF_RESPONSE, fd, EPOLL_OP_MOD), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), hung_up ? 0 : 1);
    if (!hung_up) {
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), KEEPALIVE_IDLE_S);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), KEEPALIVE_INTERVAL_S);
      EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), KEEPALIVE_PROBES);
    }
    sockaddr_storage from{};
    // Takes this round's connection out of the listener's queue, so that the next round starts
    // with an empty one.
    const int accepted = socket_accept(listener, &from);
    if (accepted >= 0) close(accepted);
  }
  close(listener);
}

TEST_F(WriterTest, AcceptPauseTakesTheListenerOutUntilADescriptorFreesOrThePauseEnds) {
  int listener = socket_listen("127.0.0.1", 0);
  ASSERT_GE(listener, 0);
  socket_set_nonblock(listener);
  // The engine has to know its listener, because listener_descriptor_freed gets no argument and
  // must find the socket to put back by itself. The field is reset at the end of the test.
  gengine.listen_fd = listener;
  ASSERT_EQ(listen_register(listener), 0);
  const auto connect_client = [port = bound_port(listener)] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return fd;
  };
  const auto now_us = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  };
  // Either way out of the pause: a session's end, or the time passing.
  for (const bool by_time : {false, true}) {
    SCOPED_TRACE(by_time ? "pause over" : "descriptor freed");
    pause_accepting(listener);
    ASSERT_TRUE(accept_paused());
    // While accepting is paused, the wait passed in is shortened to the length of the pause, so a
    // worker with nothing else to do wakes in time to end it. Without a pause the value comes back
    // unchanged, as the last check of the test shows.
    EXPECT_EQ(accept_pause_wait_ms(QUIESCENT_POLL_MS), ACCEPT_PAUSE_MS) << "the waits end in time";
    accept_pause_tick(now_us());
    EXPECT_TRUE(accept_paused()) << "the pause has only begun";
    const int client = connect_client();
    EXPECT_EQ(next_read_event(20), 0u) << "paused: the client waits in the queue";
    if (by_time) {
      // The clock value is moved forward instead of sleeping: the pause is given in milliseconds
      // and the tick expects microseconds, hence the factor of 1000, computed in 64 bits.
      accept_pause_tick(now_us() + int64_t{ACCEPT_PAUSE_MS} * 1000);
    } else {
      listener_descriptor_freed();
    }
    EXPECT_FALSE(accept_paused());
    uint64_t data = 1;
    // The client connected while the listener was out of the set. Its arrival raised no event
    // then, so putting the listener back has to report the queue as it stands; otherwise the
    // client would wait until another one came.
    EXPECT_TRUE(next_read_event(1000, &data) & EPOLLIN) << "back in the set, the queue is reported";
    EXPECT_EQ(data, EVENT_LISTEN);
    sockaddr_storage from{};
    const int accepted = socket_accept(listener, &from);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
  }
  EXPECT_EQ(accept_pause_wait_ms(QUIESCENT_POLL_MS), QUIESCENT_POLL_MS);
  gengine.listen_fd = -1;
  close(listener);
}

// A closed socket leaves the event sets with its last descriptor. A child
// process's copy would keep it there, so while one may exist the socket is
// taken out explicitly. The last row is why: a copy no guard announced keeps
// reporting the closed socket.
TEST_F(WriterTest, ClosedSocketLeavesTheSetsEvenWhileAChildMayHoldACopy) {
  struct {
    bool child_copy;
    bool guarded;
    bool still_reported;
  } const cases[] = {{false, false, false}, {true, true, false}, {true, false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "copy " << c.child_copy << " guarded " << c.guarded);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = 0x40;
    ASSERT_EQ(epoll_ctl(gengine.read_epoll, EPOLL_CTL_ADD, pair[0], &ev), 0);
    // The duplicate plays the part of a child's inherited descriptor: both refer to the same open
    // socket, so closing one leaves the socket alive and registered.
    const int copy = c.child_copy ? dup(pair[0]) : -1;
    {
      std::optional<spawn_guard> guard;
      // The guard covers just the close, as a real one covers the time in which a child may hold
      // copies. While it exists, the socket is taken out of the event set explicitly before it is
      // closed.
      if (c.guarded) guard.emplace();
      close_session_socket(pair[0]);
    }
    // With no copy left the peer's send fails: nothing can be reported.
    EXPECT_EQ(send(pair[1], "x", 1, MSG_NOSIGNAL), c.child_copy ? 1 : -1);
    EXPECT_EQ(next_read_event(50) != 0, c.still_reported);
    if (copy >= 0) close(copy);
    close(pair[1]);
  }
}

TEST(SpawnGuard, WaitsForACloseUnderWayAndTurnsTheNextOnesExplicit) {
  // The test thread acts as a close that has started in the belief that no child exists. Until
  // close_alone_end is called, that belief has to stay true.
  ASSERT_TRUE(close_alone_begin());
  std::atomic<bool> guarded{false}, release{false};
  std::thread spawner([&] {
    const spawn_guard guard;
    guarded = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Gives the other thread ample time to reach its guard. If the guard did not wait for the close,
  // the flag would be set by now and the next line would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(guarded) << "the close under way saw no child: the spawn waits for it";
  close_alone_end();
  for (int i = 0; i < 2000 && !guarded; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(guarded);
  EXPECT_FALSE(close_alone_begin()) << "a child may hold copies now";
  // Lets the spawner leave its scope, which ends the guard. The join makes sure that this has
  // happened before the last check asks for a plain close again.
  release = true;
  spawner.join();
  EXPECT_TRUE(close_alone_begin()) << "the child has been waited for";
  close_alone_end();
}

}  // namespace

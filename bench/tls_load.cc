// Load client of the HTTPS benchmark (bench/proxy-bench --tls): TRANSFERS
// requests, each on a new TLS connection with a full handshake (or, with
// "resume", offering the session its thread was given last), THREADS at a
// time, certificates not checked, X25519 offered first as browsers do.
// Prints the transfers that got a 200, the elapsed time, the client's own
// CPU time, so that the benchmark can show whether the client is the limit,
// and how many handshakes resumed a session.
//
//   qm-tls-load ADDRESS PORT SERVER_NAME PATH TRANSFERS THREADS [resume]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
  sockaddr_in address{};
  std::string name, request;
  int transfers = 0;
  bool resume = false;
};

std::atomic<int> next_transfer{0};
std::atomic<int> good{0};
std::atomic<int> resumed{0};

// One transfer; `kept` is the thread's session to offer (and to replace).
bool transfer(SSL_CTX *ctx, const options &o, SSL_SESSION **kept) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bool ok = false;
  SSL *ssl = nullptr;
  if (connect(fd, reinterpret_cast<const sockaddr *>(&o.address), sizeof o.address) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr && SSL_set_fd(ssl, fd) == 1 &&
      SSL_set_tlsext_host_name(ssl, o.name.c_str()) == 1) {
    if (o.resume && *kept != nullptr) SSL_set_session(ssl, *kept);
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, o.request.data(), static_cast<int>(o.request.size())) > 0) {
      if (SSL_session_reused(ssl) == 1) resumed.fetch_add(1);
      char buffer[16384];
      std::string head;
      int n;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
        if (head.size() < 12) head.append(buffer, static_cast<size_t>(std::min(n, 12)));
      ok = head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0;
      if (o.resume) {
        if (SSL_SESSION *s = SSL_get1_session(ssl)) {
          if (*kept != nullptr) SSL_SESSION_free(*kept);
          *kept = s;
        }
      }
      SSL_shutdown(ssl);
    }
  }
  if (ssl != nullptr) SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return ok;
}

void worker(SSL_CTX *ctx, const options *o) {
  SSL_SESSION *kept = nullptr;
  while (next_transfer.fetch_add(1) < o->transfers)
    if (transfer(ctx, *o, &kept)) good.fetch_add(1);
  if (kept != nullptr) SSL_SESSION_free(kept);
}

double cpu_seconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 7 || argc > 8) {
    fprintf(stderr,
            "usage: qm-tls-load ADDRESS PORT SERVER_NAME PATH TRANSFERS THREADS [resume]\n");
    return 2;
  }
  options o;
  o.address.sin_family = AF_INET;
  o.address.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &o.address.sin_addr) != 1) {
    fprintf(stderr, "qm-tls-load: %s is no IPv4 address\n", argv[1]);
    return 2;
  }
  o.name = argv[3];
  o.request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + o.name +
              "\r\nConnection: close\r\n\r\n";
  o.transfers = atoi(argv[5]);
  const int threads = std::max(1, atoi(argv[6]));
  o.resume = argc == 8 && std::string(argv[7]) == "resume";
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // The key exchange browsers offer first, whatever this machine's OpenSSL
  // configuration prefers (a P-384 share costs both ends ten times as much).
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1) return 1;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker, ctx, &o);
  for (std::thread &t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("transfers %d ok %d seconds %.3f cpu %.3f resumed %d\n", o.transfers, good.load(), seconds,
         cpu_seconds(), resumed.load());
  SSL_CTX_free(ctx);
  return good.load() == o.transfers ? 0 : 1;
}

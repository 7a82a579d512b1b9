// An installation made before the keys became ECDSA: an RSA-2048 CA and base
// key, enciphered in the traditional PEM form. The engine (one per process,
// hence a program of its own) starts from them and makes RSA certificates
// that verify.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "https/cert.h"
#include "https/engine.h"
#include "https/https.h"
#include "https/sni.h"
#include "https/tls.h"

namespace {

std::string run(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  const int rc = pclose(p);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 10000) == 1;
}

TEST(RsaInstallation, StartsAndShowsRsaCertificatesThatVerify) {
  log_configure(LEVEL_ERROR + 1, false);
  std::string dir = ::testing::TempDir() + "qm-rsa-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  int status = -1;
  const std::string out = run(
      "cd '" + dir +
          "' && mkdir -p certs private && chmod 700 private"
          " && for k in ca base; do openssl genrsa -out $k.plain 2048"
          " && openssl rsa -in $k.plain -aes256 -traditional -passout pass:" QM_KEY_PASS
          " -out private/$k.key.pem; done"
          " && openssl req -x509 -new -key ca.plain -days 30 -out certs/ca.crt"
          " -subj '/C=CN/ST=Beijing/L=QM/O=Quillmere inc/CN=" QM_CA_COMMON_NAME
          "'"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
          " && grep -q 'Proc-Type: 4,ENCRYPTED' private/base.key.pem",
      &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_EQ(start_gen_cert_queue(dir.c_str(), 2), HTTPS_OK);

  x509_ptr cert;
  ASSERT_EQ(get_domain_cert("www.rsa.test", &cert, false), CERT_OK);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert.get())), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(cert.get())), 2048);
  const std::string der = dir + "/leaf.pem";
  {
    FILE *f = fopen(der.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    fclose(f);
  }
  const std::string text = run("openssl x509 -noout -text -in '" + der + "'");
  for (const char *expected : {"Digital Signature, Key Encipherment",
                               "Signature Algorithm: sha256WithRSAEncryption", "DNS:*.rsa.test"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  EXPECT_EQ(run("openssl verify -purpose sslserver -verify_hostname www.rsa.test -CAfile '" + dir +
                    "/certs/ca.crt' '" + der + "'",
                &status)
                .find(": OK"),
            der.size());

  // A client-facing handshake signs with the RSA base key.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
  std::string client_out;
  std::thread client([&] {
    client_out = run("timeout 10 openssl s_client -connect 127.0.0.1:" +
                     std::to_string(ntohs(address.sin_port)) +
                     " -servername www.rsa.test -verify_return_error -verify_hostname "
                     "www.rsa.test -CAfile '" +
                     dir + "/certs/ca.crt' </dev/null");
  });
  ASSERT_TRUE(wait_for(listener, POLLIN));
  std::atomic<int32_t> fd{accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)};
  ASSERT_GT(fd.load(), 0);
  std::string hello;
  char name[SNI_NAME_SIZE];
  while (tls_get_sni(name, hello.data(), hello.size()) == QM_AGAIN && wait_for(fd, POLLIN)) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    hello.append(buffer, static_cast<size_t>(n));
  }
  tls_context_ptr server;
  ASSERT_EQ(tls_prepare_server(&server, {&fd, "127.0.0.1", 1}, name, hello.data(), hello.size()),
            TLS_PREPARED);
  int rc = TLS_WANT_READ;
  for (int step = 0; step < 100 && (rc == TLS_WANT_READ || rc == TLS_WANT_WRITE); ++step) {
    rc = tls_handshake(0, server.get());
    if (rc == TLS_WANT_READ) wait_for(fd, POLLIN);
    if (rc == TLS_WANT_WRITE) wait_for(fd, POLLOUT);
  }
  EXPECT_EQ(rc, TLS_HANDSHAKE_DONE);
  client.join();
  EXPECT_NE(client_out.find("Verify return code: 0 (ok)"), std::string::npos) << client_out;
  EXPECT_NE(client_out.find("Server public key is 2048 bit"), std::string::npos) << client_out;
  server.reset();
  close(fd);
  close(listener);
  run("rm -rf '" + dir + "'");
}

}  // namespace

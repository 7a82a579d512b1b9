// Settings that only tests set, each named for the behaviour it changes, so
// that a test can reach a state it could not otherwise time. The product
// never sets them: the start-up takes the QM_TEST_* environment variables
// into them (test_settings_from_environment) before any connection is
// handled, and unit tests set them through the `*_for_tests` setters of the
// modules that read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct test_settings {
  // QM_TEST_CERT_DELAY_MS: the certificate queue waits this long before each
  // generation, so that sessions are seen parked in the queue.
  std::atomic<int32_t> cert_delay_ms{0};
  // QM_TEST_TLS_STALL_HOST: both TLS sides for this name refuse each write
  // once, as a full socket would (empty: none). Set before any connection is
  // handled.
  std::string tls_stall_host;
  // Seconds added to the clock of the kept upstream TLS sessions (unit tests
  // of their expiry).
  // (a word, so that 32-bit processors need no libatomic)
  std::atomic<int32_t> upstream_session_age_s{0};
  // QM_TEST_UPSTREAM_RELEASE_S: the quiet spell after which an idle
  // intercepted connection gives its upstream back, in seconds (0: the
  // engine's own, UPSTREAM_RELEASE_QUIET_S), so that a test waits a second.
  std::atomic<int32_t> upstream_release_quiet_s{0};
};
extern test_settings g_test_settings;

// Reads the QM_TEST_* variables into g_test_settings; unset ones stay as they are.
void test_settings_from_environment();

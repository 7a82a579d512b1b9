#include "common/test_settings.h"

#include <cstdlib>

test_settings g_test_settings;

void test_settings_from_environment() {
  if (const char *delay = getenv("QM_TEST_CERT_DELAY_MS"))
    g_test_settings.cert_delay_ms.store(atoi(delay));
  if (const char *name = getenv("QM_TEST_TLS_STALL_HOST")) g_test_settings.tls_stall_host = name;
  if (const char *spell = getenv("QM_TEST_UPSTREAM_RELEASE_S"))
    g_test_settings.upstream_release_quiet_s.store(atoi(spell));
}

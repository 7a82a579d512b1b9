// What a TLS library call that did not succeed means: the one place where
// the library's error kinds become this program's results, for the engine's
// TLS sides and the update client alike. "Again" is the shared QM_AGAIN
// (the socket must be readable) or QM_AGAIN_WRITE (it must take more).
#pragma once

#include <openssl/types.h>

#include "common/result.h"

enum tls_result_code : int {
  TLS_RESULT_CLOSED = 0,                    // the peer's close-notify: a clean end
  TLS_RESULT_AGAIN = QM_AGAIN,              // call again once the socket is readable
  TLS_RESULT_AGAIN_WRITE = QM_AGAIN_WRITE,  // call again once the socket takes more
  TLS_RESULT_UNCLEAN_END = -1,              // the stream ended without a close-notify
  TLS_RESULT_SOCKET_GONE = -2,              // the socket failed or ended, nothing queued
  TLS_RESULT_SOCKET_FAILED = -3,            // the socket failed, an error queued
  TLS_RESULT_FAILED = -4,                   // the library ended the connection
};
const char *tls_result_name(int result);

// Maps `ret`, the failed result of an SSL_* call on `ssl` (read, write,
// handshake, connect), to a TLS_RESULT_* value. The library's error queue is
// cleared; its first entry (0 when it was empty) lands in `*queued` when that
// is asked for.
[[nodiscard]] int tls_result(SSL *ssl, int ret, unsigned long *queued = nullptr);

#include "https/tls_result.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

int tls_result(SSL *ssl, int ret, unsigned long *queued) {
  const int error = SSL_get_error(ssl, ret);
  const unsigned long first = ERR_peek_error();
  ERR_clear_error();
  if (queued != nullptr) *queued = first;
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return TLS_RESULT_CLOSED;
    case SSL_ERROR_WANT_READ:
      return TLS_RESULT_AGAIN;
    case SSL_ERROR_WANT_WRITE:
      return TLS_RESULT_AGAIN_WRITE;
    case SSL_ERROR_SYSCALL:
      return first == 0 ? TLS_RESULT_SOCKET_GONE : TLS_RESULT_SOCKET_FAILED;
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports a peer that closed without a close-notify so.
      if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return TLS_RESULT_UNCLEAN_END;
      return TLS_RESULT_FAILED;
    default:
      return TLS_RESULT_FAILED;
  }
}

const char *tls_result_name(int result) {
  switch (result) {
    case TLS_RESULT_CLOSED:
      return "TLS_RESULT_CLOSED";
    case TLS_RESULT_AGAIN:
      return "TLS_RESULT_AGAIN";
    case TLS_RESULT_AGAIN_WRITE:
      return "TLS_RESULT_AGAIN_WRITE";
    case TLS_RESULT_UNCLEAN_END:
      return "TLS_RESULT_UNCLEAN_END";
    case TLS_RESULT_SOCKET_GONE:
      return "TLS_RESULT_SOCKET_GONE";
    case TLS_RESULT_SOCKET_FAILED:
      return "TLS_RESULT_SOCKET_FAILED";
    case TLS_RESULT_FAILED:
      return "TLS_RESULT_FAILED";
  }
  return "TLS_RESULT_UNKNOWN";
}

#include "quillmere/worker_results.h"

const char *read_result_name(read_result result) {
  switch (result) {
    case READ_END:
      return "READ_END";
    case READ_WAIT:
      return "READ_WAIT";
    case READ_FORWARD:
      return "READ_FORWARD";
    case READ_REPLY:
      return "READ_REPLY";
    case READ_UPSTREAM:
      return "READ_UPSTREAM";
    case READ_CERT:
      return "READ_CERT";
    case READ_TLS_WRITE:
      return "READ_TLS_WRITE";
    case READ_CONTINUE:
      return "READ_CONTINUE";
    case READ_HALF_CLOSED:
      return "READ_HALF_CLOSED";
    case READ_HELD:
      return "READ_HELD";
  }
  return "READ_UNKNOWN";
}

const char *write_result_name(write_result result) {
  switch (result) {
    case WRITE_END:
      return "WRITE_END";
    case WRITE_OK:
      return "WRITE_OK";
    case WRITE_READ_AGAIN:
      return "WRITE_READ_AGAIN";
  }
  return "WRITE_UNKNOWN";
}

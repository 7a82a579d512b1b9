#include "http/http_message.h"

void http_header_clear(http_header *header) {
  *header = http_header{};  // the texts are released with the rest
}

void http_body_clear(http_body *body) {
  body->collected.release();
  body->data = nullptr;
  body->length = 0;
  body->chunks = http_chunk_walk{};
}

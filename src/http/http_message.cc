#include "http/http_message.h"

#include <cstdlib>

void http_header_clear(http_header *header) {
  for (char **text : {&header->url, &header->host, &header->referer, &header->content_type,
                      &header->content_encoding, &header->user_agent}) {
    if (*text != nullptr) free(*text);
  }
  *header = http_header{};  // the texts' pointers with the rest
}

void http_body_clear(http_body *body) {
  body->collected.release();
  body->data = nullptr;
  body->length = 0;
  body->chunk_size = 0;
  body->chunk_pos = 0;
}

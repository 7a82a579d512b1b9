// What the request and response pipelines both do when a response cannot be
// followed to its end, and when a full pipeline has room again. Below both.
#pragma once

#include "quillmere/worker_results.h"

struct session;
struct proxy;

// The response half relays a response whose end cannot be followed: the
// connection is relayed untouched from here on (pipeline::unframed), and a
// reply held for a later request is dropped. READ_FORWARD, or READ_END.
read_result relay_unframed(proxy *half);
// Arms the client's side again when the request half stopped reading it for
// a full pipeline (pipeline::client_parked): 0, or -1 when the arming failed.
[[nodiscard]] int unpark_client(session *s);

// Writing a half's output to its destination: the writable-event path, and
// the forwards and replies that start a write.
//
// Each half has one writer at a time, the holder of WRITER_ACTIVE in its
// output slot; what arrives while another output is written waits in its own
// place, and the reader is re-armed only once its output was written
// (ARCHITECTURE.md, "The session as records").
#pragma once

#include "quillmere/worker_results.h"

struct session;
struct proxy;

// The half's reader has output (READ_FORWARD): `context` when set, otherwise
// the bytes just received. Sends what the socket takes now and leaves the
// rest to the write set. With `keep_reader`, WRITE_READ_AGAIN when a relayed
// chunk went out whole and the caller may read again at once (its source is
// then not re-armed).
[[nodiscard]] write_result output_forward(session *s, proxy *half, bool keep_reader = false);
// A reply waits in half->out.reply (queued by the other half's reader): sends it
// now or after the output being written. WRITE_OK or WRITE_END.
[[nodiscard]] write_result output_send_reply(session *s, proxy *half);
// Writable event of the half named by `direction`: completes a pending
// upstream connection, then goes on sending. WRITE_OK or WRITE_END.
[[nodiscard]] write_result write_worker(int worker_index, session *s, int direction);

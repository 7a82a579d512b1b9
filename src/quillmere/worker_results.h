// What the read and write workers tell the worker loop to do next.
#pragma once

// Read-worker results: what the worker loop does next with the half.
enum read_result : int {
  READ_END = -1,         // the source ended or failed: end the session
  READ_WAIT = 0,         // nothing to do until more bytes arrive
  READ_FORWARD = 1,      // send the half's output to its destination
  READ_REPLY = 2,        // a reply was queued on the other half
  READ_UPSTREAM = 3,     // both TLS sessions are up: send the request upstream
  READ_CERT = 4,         // the client-side certificate must be generated first
  READ_TLS_WRITE = 5,    // a handshake flight waits for the socket: its writer goes on
  READ_HALF_CLOSED = 6,  // the client ended its side: upstream half-closed, nothing to read
  READ_HELD = 7,         // a reply waits for earlier responses: the client is not read meanwhile
  // Within the read worker only: a handshake completed, read decrypted bytes.
  READ_CONTINUE = 255,
};
const char *read_result_name(read_result result);

// Results of the writer's operations.
enum write_result : int {
  WRITE_END = -1,        // a send or registration failed: end the session
  WRITE_OK = 0,          // written, or waiting for the destination in the write set
  WRITE_READ_AGAIN = 1,  // a relayed chunk went out whole; the reader may go on at once
};
const char *write_result_name(write_result result);

// Reading the bytes of a TLS client hello record: the types and offsets the
// server-name reader and the fingerprint both stand on, and big-endian
// numbers. The caller has checked that the bytes read are there.
#pragma once

#include <cstddef>

namespace hello_bytes {

inline constexpr unsigned HANDSHAKE_RECORD = 22;  // the record's content type
inline constexpr unsigned CLIENT_HELLO = 1;       // the handshake message's type
// The record header (5), the message header (4), the version (2) and the
// random (32) come before the session id.
inline constexpr size_t SESSION_ID_AT = 43;

inline unsigned u8(const char *data, size_t at) { return static_cast<unsigned char>(data[at]); }
inline unsigned u16(const char *data, size_t at) { return u8(data, at) << 8 | u8(data, at + 1); }

}  // namespace hello_bytes

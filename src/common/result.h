// The result every layer shares for "not yet": an operation that cannot
// finish with the bytes it was given, or with what its socket holds or takes
// now, returns QM_AGAIN and is called again once more bytes have come (or the
// socket is ready). Where the direction is not implied by the call (a TLS
// handshake step), QM_AGAIN_WRITE says that the socket must take more first.
// No family of results that can say "again" uses these two values for a code
// of its own (each family's codes start at -1); families that never say it
// (the HTTPS engine's start, for one) may.
#pragma once

inline constexpr int QM_AGAIN = -11;
inline constexpr int QM_AGAIN_WRITE = -12;

#pragma once
// Record ids: a reader names each record it sends with a UUID in this header, the same
// on every resend; a back office that applies each id once answers a repeat with its
// first answer and says so in its reply.

namespace pellindrow::protocol {

inline constexpr const char* kRecordIdHeader = "Pellindrow-Record-Id";
// "1" on every reply to a request that carried a record id: resending is safe here.
inline constexpr const char* kIdempotentHeader = "Pellindrow-Idempotent";

}  // namespace pellindrow::protocol

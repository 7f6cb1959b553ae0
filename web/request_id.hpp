// The id a request is followed by through the proxy's log and this service's
// request record: the X-Request-ID a trusted proxy sent, when it is
// well-formed, else one made here. Ids are made only once something has asked
// for them at start-up (the combined request record, or a caller of
// EnableRequestIds); until then dispatch computes nothing per request. The
// switch and the proxy list are written before serving and only read after;
// ids are made from a per-thread generator, so no request takes a lock.
#pragma once

#include <string>
#include <string_view>

#include "web/client_address.hpp"
#include "web/context.hpp"

namespace web {

// Every request gets an id from now on (start-up only, before serving).
void EnableRequestIds();

// Whether requests get ids; read by dispatch for every request.
bool RequestIdsEnabled();

// The peers whose X-Request-ID is believed (trustedProxies); start-up only.
// Until it is called, nobody is.
void SetRequestIdProxies(TrustedProxies trusted);

// What a taken id may be: 1 to 128 characters, each a letter, a digit or one
// of ".", "_", ":" and "-". Covers a proxy's 32 hex digits and UUIDs, and
// keeps spaces, quotes and line breaks out of every log line that shows it.
inline constexpr std::size_t kMaxRequestIdLength = 128;
bool WellFormedRequestId(std::string_view id);

// Replaces `out` with a new id: 32 lower-case hex digits (128 random bits
// from this thread's generator, seeded once from std::random_device).
void MakeRequestId(std::string& out);

// Sets request.request_id: its X-Request-ID when the peer is in `trusted`
// (nullptr trusts nobody) and the value is well-formed, else a made one.
void AssignRequestId(Request& request, const TrustedProxies* trusted);
// The same with the list SetRequestIdProxies gave.
void AssignRequestId(Request& request);

}  // namespace web

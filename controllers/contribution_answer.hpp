// The envelopes the counter's answers are made of, shared by the actions and
// the contribution's request filters: a store outcome, a client's mistake,
// and a contribution policy's outcome with the headers that go with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "controllers/contribution_policy.hpp"
#include "middlewares/return_struct.hpp"
#include "web/context.hpp"

namespace controllers {

// What a client that breaks the limits is told in "m".
inline constexpr std::string_view kTooManyText = "too many contributions";
inline constexpr std::string_view kBadKeyText =
    "invalid Idempotency-Key: it must be 1 to 255 visible ASCII characters";

// Every store outcome becomes one envelope: callers rely on "no result" being
// the only error that still answers 200.
middlewares::RenderStruct EnvelopeFor(const base::Result<std::int64_t>& result);

// A 4xx envelope: s 4, the text in m, an empty list in d.
middlewares::RenderStruct ClientError(std::int64_t status, std::string_view text);

// The envelope for a policy's outcome, with the headers it carries set on
// `response` (Retry-After for a refusal, Idempotent-Replayed for a replay).
middlewares::RenderStruct ContributionEnvelope(web::ResponseWriter& response, const ContributionOutcome& outcome);

}  // namespace controllers

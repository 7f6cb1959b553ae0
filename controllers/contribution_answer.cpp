/*
 * Turns store results, client mistakes and policy outcomes into the RenderStruct that a controller
 * renders. ContributionEnvelope is the entry for policy outcomes: a refusal goes through
 * ClientError, the other kinds through EnvelopeFor. It also sets headers on the response, so it
 * has to run before the answer is rendered.
 */
#include "controllers/contribution_answer.hpp"

#include <chrono>
#include <string>

namespace controllers {
namespace {

constexpr std::string_view kNoResult = "no result";

// Whole seconds, rounded up, never 0: "now" is not a time to come back.
std::string retryAfterSeconds(std::chrono::nanoseconds wait) {
    // A wait of 1.2 s gives 2; a wait of 0 rounds to 0 and is raised to 1 below.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    return std::to_string(seconds < 1 ? 1 : seconds);
}

}  // namespace

middlewares::RenderStruct EnvelopeFor(const base::Result<std::int64_t>& result) {
    middlewares::RenderStruct ret;
    if (result.ok()) {
        ret.Status = 200;
        ret.S = 1;
        ret.M = "success";
        ret.D = result.value();
        return ret;
    }
    const std::string& text = result.error().text;
    // The match is on the exact text, so rewording the store's error would turn this 200 with s 2
    // into a 500 with s 5.
    if (text == kNoResult) {
        ret.Status = 200;
        ret.S = 2;
        ret.M = std::string(kNoResult);
    } else {
        ret.Status = 500;
        ret.S = 5;
        ret.M = text.empty() ? std::string("exec error") : text;
    }
    ret.D = middlewares::EmptyList{};
    return ret;
}

middlewares::RenderStruct ClientError(std::int64_t status, std::string_view text) {
    middlewares::RenderStruct ret;
    ret.Status = status;
    ret.S = 4;
    ret.M = std::string(text);
    ret.D = middlewares::EmptyList{};
    return ret;
}

middlewares::RenderStruct ContributionEnvelope(web::ResponseWriter& response, const ContributionOutcome& outcome) {
    switch (outcome.kind) {
        case ContributionOutcome::Kind::kRefused:
            response.SetHeader("Retry-After", retryAfterSeconds(outcome.retry_after));
            return ClientError(429, kTooManyText);
        case ContributionOutcome::Kind::kReplayed:
            response.SetHeader("Idempotent-Replayed", "true");
            break;
        case ContributionOutcome::Kind::kCounted:
        case ContributionOutcome::Kind::kCountedPastLimit:
            break;
    }
    // A kCounted outcome can carry the store's error, so this may still answer 500.
    return EnvelopeFor(outcome.value);
}

}  // namespace controllers

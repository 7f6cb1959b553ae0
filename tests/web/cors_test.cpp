// The allow-list of origins: which origins it lists, the two headers a listed
// origin's answer gets, and the preflight it answers.
#include "web/cors.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each test parses a comma-separated list into a policy and calls it directly, with no server or
// routing in between. requestFrom builds the request, and the policy reads the origin and the
// requested method from its headers. headerLines flattens the response into one line per header,
// so that a single comparison covers names, values, order and the absence of anything extra.
// Decorate is tested for ordinary answers, AnswerPreflight for the answers the policy gives by
// itself.
web::Request requestFrom(std::vector<web::Field> headers) {
    web::Request request;
    request.method = "OPTIONS";
    request.path = "/v1/contribution";
    request.headers = std::move(headers);
    // Counted from the request's own vector, since the parameter has been moved from by now.
    request.header_count = request.headers.size();
    return request;
}

std::vector<std::string> headerLines(const web::ResponseWriter& response) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < response.header_count(); ++i) {
        lines.push_back(response.headers()[i].name + ": " + response.headers()[i].value);
    }
    return lines;
}

TEST(CorsPolicy, ListsExactOriginsOnly) {
    // The blanks, the empty entry between the commas and the tab at the end must all drop out,
    // leaving two origins.
    const web::CorsPolicy policy = web::CorsPolicy::Parse(" https://a.example ,,http://localhost:3000,\t");
    struct Case {
        std::string_view origin;
        bool allowed;
    };
    // An origin matches as a whole string or not at all: another scheme, upper case, a trailing
    // slash or a port spelled out makes it a different one, even 443, which https implies anyway.
    // The empty origin must not match the empty entry in the list.
    constexpr Case kCases[] = {
        {"https://a.example", true},   {"http://localhost:3000", true}, {"http://a.example", false},
        {"https://a.example/", false}, {"HTTPS://A.EXAMPLE", false},    {"https://a.example:443", false},
        {"http://localhost", false},   {"*", false},                    {"null", false},
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(policy.Allows(c.origin), c.allowed);
    }
    EXPECT_TRUE(web::CorsPolicy::Parse("").empty());
    EXPECT_TRUE(web::CorsPolicy::Parse(" , ").empty());
    // "*" is an origin no browser sends: listing it opens nothing.
    EXPECT_FALSE(web::CorsPolicy::Parse("*").Allows("https://a.example"));
}

TEST(CorsPolicy, AListedOriginsAnswerNamesItAndEveryAnswerVariesByOrigin) {
    const web::CorsPolicy policy = web::CorsPolicy::Parse("https://a.example");
    web::ResponseWriter listed;
    policy.Decorate(requestFrom({{"Origin", "https://a.example"}}), listed);
    EXPECT_EQ(headerLines(listed), (std::vector<std::string>{
                                       "Access-Control-Allow-Origin: https://a.example",
                                       "Access-Control-Expose-Headers: Retry-After, Idempotent-Replayed",
                                       "Vary: Origin",
                                   }));
    // Any other request's answer varies by Origin too: a shared cache must
    // not hand it to a listed origin.
    for (const std::vector<web::Field>& headers :
         {std::vector<web::Field>{{"Origin", "https://b.example"}}, std::vector<web::Field>{}}) {
        // A fresh writer for each case, as headers left from the case before would spoil the
        // comparison.
        web::ResponseWriter other;
        policy.Decorate(requestFrom(headers), other);
        EXPECT_EQ(headerLines(other), (std::vector<std::string>{"Vary: Origin"}));
    }
    // Without a list nothing is added.
    web::ResponseWriter none;
    // The same origin as in the first case, so only the empty list can account for the missing
    // headers, Vary included.
    web::CorsPolicy::Parse("").Decorate(requestFrom({{"Origin", "https://a.example"}}), none);
    EXPECT_EQ(none.header_count(), 0u);
}

TEST(CorsPolicy, AnswersPreflightsOfListedOriginsForRoutesThatExist) {
    const web::CorsPolicy policy = web::CorsPolicy::Parse("https://a.example");
    // Tells the policy which methods have a route. It is asked about the method the preflight
    // names, not about OPTIONS, or the POST case below would be refused.
    const auto postOnly = [](std::string_view method) { return method == "POST"; };
    web::ResponseWriter answered;
    ASSERT_TRUE(policy.AnswerPreflight(
        requestFrom({{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}}), answered, postOnly));
    EXPECT_EQ(answered.status(), 204);
    EXPECT_EQ(headerLines(answered), (std::vector<std::string>{
                                         "Access-Control-Allow-Origin: https://a.example",
                                         "Access-Control-Allow-Methods: POST",
                                         "Access-Control-Allow-Headers: Content-Type, Idempotency-Key, Last-Event-ID",
                                         "Access-Control-Max-Age: 600",
                                         "Vary: Origin",
                                     }));

    struct Case {
        std::string_view name;
        std::vector<web::Field> headers;
    };
    // Each case breaks one condition and keeps the others, so a refusal can be traced to that
    // condition.
    const Case kPassedOn[] = {
        {"unlisted origin", {{"Origin", "https://b.example"}, {"Access-Control-Request-Method", "POST"}}},
        {"no origin", {{"Access-Control-Request-Method", "POST"}}},
        {"not a preflight", {{"Origin", "https://a.example"}}},
        {"a method without a route", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "DELETE"}}},
    };
    for (const Case& c : kPassedOn) {
        SCOPED_TRACE(c.name);
        web::ResponseWriter untouched;
        // A declined preflight leaves the writer as it was, with status 0 and no headers, so
        // another answer can still be written to it.
        EXPECT_FALSE(policy.AnswerPreflight(requestFrom(c.headers), untouched, postOnly));
        EXPECT_EQ(untouched.status(), 0);
        EXPECT_EQ(untouched.header_count(), 0u);
    }
}

}  // namespace

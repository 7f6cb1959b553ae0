// Conditional requests and If-Range, decided on header values alone.
#include "web/static/conditional.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/http/date.hpp"

namespace {

constexpr std::int64_t kModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Must name the same second as kModified, because the cases for equal dates send this text and
// compare it with the number.
constexpr std::string_view kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";

// The request holds the method, then the values of If-Match, If-Unmodified-Since, If-None-Match
// and If-Modified-Since, with "" for a header not sent. An empty etag means the content has no
// tag, and an empty modified means its time is unknown.
struct ConditionCase {
    std::string_view name;
    web::ConditionalRequest request;
    std::string_view etag;
    std::optional<std::int64_t> modified;
    web::Precondition outcome;
};

// Tag conditions come before date conditions and hide them: If-Match makes If-Unmodified-Since
// irrelevant, and If-None-Match does the same to If-Modified-Since. The first pair is decided
// before the second, so a failed If-Match wins over a matching If-None-Match.
TEST(EvaluatePreconditions, FollowsTheOrderOfTheRfc) {
    using web::Precondition;
    // Both texts are named variables declared before the table, because its rows refer to them by
    // view and would dangle if they were temporaries.
    const std::string earlier = web::FormatHttpDate(kModified - 1);
    const std::string later = web::FormatHttpDate(kModified + 3600);
    // The same tag W/"v1" against "v1" fails If-Match, which needs a strong match, but satisfies
    // If-None-Match, which accepts a weak one. A match of If-None-Match means not modified for GET
    // but failed for DELETE. Dates that can't be read are ignored, while a malformed If-Match
    // fails.
    const ConditionCase kCases[] = {
        {"no conditions", {"GET", "", "", "", ""}, "", kModified, Precondition::kProceed},
        {"ims equal", {"GET", "", "", "", kModifiedText}, "", kModified, Precondition::kNotModified},
        {"ims equal on HEAD", {"HEAD", "", "", "", kModifiedText}, "", kModified, Precondition::kNotModified},
        {"ims later", {"GET", "", "", "", later}, "", kModified, Precondition::kNotModified},
        {"ims earlier", {"GET", "", "", "", earlier}, "", kModified, Precondition::kProceed},
        {"ims unreadable", {"GET", "", "", "", "yesterday"}, "", kModified, Precondition::kProceed},
        {"ims on POST", {"POST", "", "", "", kModifiedText}, "", kModified, Precondition::kProceed},
        {"ims without a time", {"GET", "", "", "", kModifiedText}, "", std::nullopt, Precondition::kProceed},
        {"ius earlier", {"GET", "", earlier, "", ""}, "", kModified, Precondition::kFailed},
        {"ius equal", {"GET", "", kModifiedText, "", ""}, "", kModified, Precondition::kProceed},
        {"ius unreadable", {"GET", "", "soon", "", ""}, "", kModified, Precondition::kProceed},
        {"if-match any", {"GET", "*", "", "", ""}, "", kModified, Precondition::kProceed},
        {"if-match without a tag", {"GET", "\"v1\"", "", "", ""}, "", kModified, Precondition::kFailed},
        {"if-match same tag", {"GET", "\"v0\", \"v1\"", "", "", ""}, "\"v1\"", kModified, Precondition::kProceed},
        {"if-match weak tag", {"GET", "W/\"v1\"", "", "", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"if-match malformed", {"GET", "v1", "", "", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"if-match hides ius", {"GET", "*", earlier, "", ""}, "", kModified, Precondition::kProceed},
        {"inm any on GET", {"GET", "", "", "*", ""}, "", kModified, Precondition::kNotModified},
        {"inm any on DELETE", {"DELETE", "", "", "*", ""}, "", kModified, Precondition::kFailed},
        {"inm weak match", {"GET", "", "", "W/\"v1\"", ""}, "\"v1\"", kModified, Precondition::kNotModified},
        {"inm other tag hides ims", {"GET", "", "", "\"v2\"", kModifiedText}, "\"v1\"", kModified, Precondition::kProceed},
        {"if-match fails before inm", {"GET", "\"v2\"", "", "*", ""}, "\"v1\"", kModified, Precondition::kFailed},
        {"ius fails before ims", {"GET", "", earlier, "", kModifiedText}, "", kModified, Precondition::kFailed},
    };
    for (const ConditionCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(web::EvaluatePreconditions(c.request, c.etag, c.modified), c.outcome);
    }
}

TEST(IfRangeAllows, OnlyTheExactValidator) {
    EXPECT_TRUE(web::IfRangeAllows("", "", kModified));
    EXPECT_TRUE(web::IfRangeAllows(kModifiedText, "", kModified));
    // A date must equal the modification time exactly. One second later is refused here, although
    // If-Modified-Since accepts later dates.
    EXPECT_FALSE(web::IfRangeAllows(web::FormatHttpDate(kModified + 1), "", kModified));
    EXPECT_FALSE(web::IfRangeAllows(web::FormatHttpDate(kModified - 1), "", kModified));
    EXPECT_FALSE(web::IfRangeAllows(kModifiedText, "", std::nullopt));
    // A tag can't match content that has none, even when the modification time is known.
    EXPECT_FALSE(web::IfRangeAllows("\"v1\"", "", kModified));
    EXPECT_TRUE(web::IfRangeAllows("\"v1\"", "\"v1\"", kModified));
    EXPECT_FALSE(web::IfRangeAllows("W/\"v1\"", "\"v1\"", kModified));
    EXPECT_FALSE(web::IfRangeAllows("nonsense", "\"v1\"", kModified));
}

}  // namespace

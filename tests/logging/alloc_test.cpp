// Counts the allocations made by the logging thread itself: once buffers have
// grown, logging a line (formatting and enqueueing) allocates nothing.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstdlib>
#include <new>

#include "logging/logger.hpp"

namespace {

class NullSink : public logging::Sink {
public:
    base::Status Init(std::string_view) override { return {}; }
    base::Status Write(logging::TimePoint, std::string_view, int) override { return {}; }
    void Flush() override {}
};

TEST(LoggingHotPath, DoesNotAllocateOnceWarm) {
    logging::RegisterSinkKind("null", [] { return std::make_unique<NullSink>(); });
    logging::Logger logger;
    ASSERT_TRUE(logger.AddSink("null").ok());
    logger.SetFileLine(true, 4);
    logger.SetAsync();
    const auto logOnce = [&logger](int k) {
        const logging::Arg args[] = {logging::Arg("/v1/second"), logging::Arg(k), logging::Arg(0.25)};
        logger.Log(logging::Level::kCritical, logging::Site("the request url is %s (%d, %v)"), args, 3);
        logger.LogLine("http", "accept: too many open files\n", std::source_location::current());
    };
    for (int k = 0; k < 2000; ++k) logOnce(k);  // every queue slot has seen a line
    logger.Flush();
    const std::size_t before = testsupport::ThreadAllocations();
    for (int k = 0; k < 500; ++k) logOnce(k);
    EXPECT_EQ(testsupport::ThreadAllocations(), before);
    logger.Flush();
}

}  // namespace

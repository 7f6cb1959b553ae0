// The static step runs for every GET and HEAD, most of which are API calls
// with no file behind them; for those it must not allocate once warm. A
// binary of its own, as it replaces operator new for the whole program.
#include <gtest/gtest.h>

#include "tests/support/alloc_counter.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "web/context.hpp"
#include "web/static/static_files.hpp"

namespace {

TEST(StaticStep, DoesNotAllocateForPathsUnderNoPrefix) {
    web::RegisterMediaTypes();
    web::Context ctx;
    ctx.request.method = "GET";
    for (const char* path : {"/v1/second", "/v1/../v1/second/", "/", "/staticx/a.css"}) {
        SCOPED_TRACE(path);
        ctx.request.path = path;
        ASSERT_FALSE(web::ServeStatic(ctx));  // warms the per-thread buffer
        const std::size_t before = testsupport::ThreadAllocations();
        EXPECT_FALSE(web::ServeStatic(ctx));
        EXPECT_EQ(testsupport::ThreadAllocations(), before);
    }
}

}  // namespace

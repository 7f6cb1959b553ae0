// The static step runs for every GET and HEAD, most of which are API calls
// with no file behind them; for those it must not allocate once warm. A
// binary of its own, as it replaces operator new for the whole program.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "web/context.hpp"
#include "web/static_files.hpp"

namespace {
std::size_t g_allocs = 0;
}  // namespace

void* operator new(std::size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc{};
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(StaticStep, DoesNotAllocateForPathsUnderNoPrefix) {
    web::RegisterMediaTypes();
    web::Context ctx;
    ctx.request.method = "GET";
    for (const char* path : {"/v1/second", "/v1/../v1/second/", "/", "/staticx/a.css"}) {
        SCOPED_TRACE(path);
        ctx.request.path = path;
        ASSERT_FALSE(web::ServeStatic(ctx));  // warms the per-thread buffer
        const std::size_t before = g_allocs;
        EXPECT_FALSE(web::ServeStatic(ctx));
        EXPECT_EQ(g_allocs, before);
    }
}

}  // namespace

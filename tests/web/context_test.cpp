// The request context's parts: request header lookup (names match without
// regard to case, only the live slots of a reused context count) and the
// response writer (the first status wins, header replacement and removal),
// and what a context that served a hostile request keeps for the next one.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "web/context.hpp"
#include "web/http/memory_budget.hpp"

namespace {

TEST(RequestHeader, FindsTheFirstValueUnderAnySpelling) {
    web::Request request;
    request.headers = {{"X-Other", "0"}, {"accept-encoding", "gzip"}, {"Accept-Encoding", "br"}, {"Stale", "x"}};
    request.header_count = 3;  // the last slot is left over from an earlier request
    EXPECT_EQ(request.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(request.Header("ACCEPT-ENCODING"), "gzip");
    EXPECT_TRUE(request.HasHeader("x-other"));
    EXPECT_FALSE(request.HasHeader("Stale"));
    EXPECT_EQ(request.Header("Accept"), "");
}

TEST(ResponseWriter, FirstStatusWinsAndBodyImpliesOk) {
    web::ResponseWriter writer;
    writer.WriteStatus(404);
    writer.WriteStatus(500);
    EXPECT_EQ(writer.status(), 404);

    web::ResponseWriter body_first;
    body_first.Write("x");
    body_first.WriteStatus(500);
    EXPECT_EQ(body_first.status(), 200);
    EXPECT_TRUE(body_first.started());
}

TEST(ResponseWriter, SetReplacesAllValuesAddKeepsThemDelRemovesThem) {
    web::ResponseWriter writer;
    writer.AddHeader("Vary", "a");
    writer.AddHeader("X-One", "1");
    writer.AddHeader("vary", "b");
    writer.SetHeader("VARY", "c");
    ASSERT_EQ(writer.header_count(), 2u);
    EXPECT_EQ(writer.headers()[0].name, "Vary");
    EXPECT_EQ(writer.headers()[0].value, "c");
    EXPECT_EQ(writer.headers()[1].name, "X-One");
    writer.DelHeader("x-one");
    EXPECT_EQ(writer.header_count(), 1u);
    EXPECT_EQ(writer.Header("X-One"), "");
}

TEST(ContextLease, AnEndedRequestLeavesNeitherItsBulkNorItsBudgetShare) {
    const web::Context* served = nullptr;
    {
        web::ContextLease lease;
        served = &*lease;
        web::Request& request = lease->request;
        for (int i = 0; i < 10000; ++i) request.headers.push_back({"X-" + std::to_string(i), "v"});
        request.header_count = request.headers.size();
        request.headers[0].value.assign(60 * 1024, 'h');
        request.target.assign(64 * 1024, 't');
        request.body.assign(4 << 20, 'b');
        ASSERT_TRUE(request.memory.Grow(4 << 20));
    }
    EXPECT_EQ(web::RequestMemoryInUse(), 0u);
    // This thread's pool hands the same context out again.
    web::ContextLease next;
    ASSERT_EQ(&*next, served);
    const web::Request& request = next->request;
    EXPECT_EQ(request.header_count, 0u);
    EXPECT_LE(request.headers.capacity(), 64u);
    EXPECT_LE(request.headers[0].value.capacity(), 4096u);
    EXPECT_LE(request.target.capacity(), 4096u);
    EXPECT_LE(request.body.capacity(), 256u * 1024);
}

}  // namespace

// The batcher against a scripted command: each call is recorded and answers
// only when the test says, so the test decides what is in flight when each
// request arrives.
#include "models/coalesce.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/shared_outcome.hpp"

namespace {

namespace net = boost::asio;
using models::CounterBatcher;
using models::CounterReply;
using models::IncrementShare;

// A command that records what it was asked and waits for the test's answer.
class ScriptedCommand {
public:
    struct Call {
        std::int64_t by = 0;  // 0 for a read
        std::shared_ptr<base::SharedOutcome<CounterReply>> answer =
            std::make_shared<base::SharedOutcome<CounterReply>>();
    };

    net::awaitable<CounterReply> Run(std::int64_t by) {
        calls_.push_back(Call{by});
        const auto answer = calls_.back().answer;
        (void)co_await answer->Wait();
        co_return *answer->get();
    }

    // What each call asked: the amount added, 0 for a read.
    std::vector<std::int64_t> asked() const {
        std::vector<std::int64_t> amounts;
        for (const Call& call : calls_) amounts.push_back(call.by);
        return amounts;
    }
    void Answer(std::size_t call, CounterReply reply) { calls_.at(call).answer->Set(std::move(reply)); }

private:
    std::vector<Call> calls_;
};

// "7" for a value, "7 highest" for the top of its command's range, else the
// error's text and its kind.
std::string describe(const CounterReply& reply) {
    if (!reply.value.ok()) return reply.value.error().text + " (kind " + std::to_string(reply.failure_kind) + ")";
    return std::to_string(reply.value.value());
}
std::string describe(const IncrementShare& share) {
    return describe(share.reply) + (share.reply.value.ok() && share.highest ? " highest" : "");
}

class CoalesceTest : public ::testing::Test {
protected:
    CoalesceTest()
        : batcher_([this](std::int64_t by) { return command_.Run(by); }, [this] { return command_.Run(0); }) {}

    // Starts a request; its answer lands in the returned slot.
    std::shared_ptr<std::optional<std::string>> increment() {
        auto slot = std::make_shared<std::optional<std::string>>();
        net::co_spawn(ctx_, batcher_.Increment(), [slot](std::exception_ptr e, IncrementShare share) {
            if (e) std::rethrow_exception(e);
            *slot = describe(share);
        });
        settle();
        return slot;
    }
    std::shared_ptr<std::optional<std::string>> read() {
        auto slot = std::make_shared<std::optional<std::string>>();
        net::co_spawn(ctx_, batcher_.Read(), [slot](std::exception_ptr e, CounterReply reply) {
            if (e) std::rethrow_exception(e);
            *slot = describe(reply);
        });
        settle();
        return slot;
    }
    void answer(std::size_t call, CounterReply reply) {
        command_.Answer(call, std::move(reply));
        settle();
    }
    // Runs everything that is ready, so each step sees the state it leads to.
    void settle() {
        ctx_.restart();
        ctx_.poll();
    }
    static std::optional<std::string> none() { return std::nullopt; }

    net::io_context ctx_;
    ScriptedCommand command_;
    CounterBatcher batcher_;
};

TEST_F(CoalesceTest, ALoneRequestGoesAtOnceAsOneOfItsOwn) {
    const auto alone = increment();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1}));
    answer(0, CounterReply{std::int64_t{7}});
    EXPECT_EQ(*alone, "7 highest");
    // The lane is free again: the next request also goes at once.
    const auto next = increment();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 1}));
    answer(1, CounterReply{std::int64_t{8}});
    EXPECT_EQ(*next, "8 highest");
}

TEST_F(CoalesceTest, RequestsArrivingWhileOneIsInFlightGoAsOneCommandAndGetTheRangeInArrivalOrder) {
    const auto first = increment();
    const auto b = increment();
    const auto c = increment();
    const auto d = increment();
    // Nothing more is sent while the first is in flight.
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(*b, none());

    answer(0, CounterReply{std::int64_t{10}});
    EXPECT_EQ(*first, "10 highest");
    // The three that gathered go as one, at once.
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 3}));
    const auto e = increment();  // behind the batch now in flight, not in it
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 3}));

    answer(1, CounterReply{std::int64_t{13}});
    EXPECT_EQ(*b, "11");
    EXPECT_EQ(*c, "12");
    EXPECT_EQ(*d, "13 highest");
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 3, 1}));
    answer(2, CounterReply{std::int64_t{14}});
    EXPECT_EQ(*e, "14 highest");
}

TEST_F(CoalesceTest, AFailedBatchFailsEachMemberWithItsTextAndIsNeverSentAgain) {
    const auto first = increment();
    const auto b = increment();
    const auto c = increment();
    answer(0, CounterReply{std::int64_t{1}});
    ASSERT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 2}));
    const std::string timeout = "read tcp 127.0.0.1:50000->127.0.0.1:6379: i/o timeout";
    answer(1, CounterReply{base::Error{timeout}, 2});
    EXPECT_EQ(*b, timeout + " (kind 2)");
    EXPECT_EQ(*c, timeout + " (kind 2)");
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 2}));  // nothing resent
    // A failure frees the lane like an answer.
    const auto next = increment();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{1, 2, 1}));
    answer(2, CounterReply{base::Error{"ERR increment or decrement would overflow"}, 4});
    EXPECT_EQ(*next, "ERR increment or decrement would overflow (kind 4)");
}

TEST_F(CoalesceTest, ReadsWaitingAtOnceShareOneGetSentAfterTheLastOfThemArrived) {
    const auto first = read();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{0}));
    // An increment is a lane of its own: it goes at once beside the read.
    const auto increment_beside = increment();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{0, 1}));
    const auto b = read();
    const auto c = read();
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{0, 1}));

    answer(1, CounterReply{std::int64_t{6}});
    EXPECT_EQ(*increment_beside, "6 highest");
    // The first GET was sent before the increment was answered, so it cannot
    // answer b and c, which began after: they get the next GET.
    answer(0, CounterReply{std::int64_t{5}});
    EXPECT_EQ(*first, "5");
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{0, 1, 0}));
    const auto late = read();  // arrived after that GET was sent: not in it
    answer(2, CounterReply{std::int64_t{6}});
    EXPECT_EQ(*b, "6");
    EXPECT_EQ(*c, "6");
    EXPECT_EQ(*late, none());
    EXPECT_EQ(command_.asked(), (std::vector<std::int64_t>{0, 1, 0, 0}));
    answer(3, CounterReply{base::Error{"redis: nil reply"}, 5});
    EXPECT_EQ(*late, "redis: nil reply (kind 5)");
}

}  // namespace

// A contribution store in memory, for the policy and the filters without
// Redis: it counts, remembers answers under keys and journals each call. The
// shared limit is Redis's own arithmetic and is tested against a real server
// (tests/integration/contribution_test.cpp); here its outcome is scripted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "controllers/contribution_policy.hpp"

namespace testcontrollers {

class FakeContributionStore : public controllers::ContributionStore {
public:
    std::int64_t counter = 0;
    std::map<std::string, std::int64_t, std::less<>> remembered;
    std::optional<base::Error> failure;  // every call fails with it
    // The shared limit's verdict on the next script run; counted when unset.
    std::optional<models::ContributionResult> scripted;
    std::vector<std::string> calls;  // "incr", "script <key>", "get <key>"
    models::ContributionRequest last_script;

    boost::asio::awaitable<base::Result<std::int64_t>> Increment(std::string_view) override {
        calls.push_back("incr");
        if (failure) co_return *failure;
        co_return ++counter;
    }
    boost::asio::awaitable<base::Result<models::ContributionResult>> Contribute(
        models::ContributionRequest request) override {
        calls.push_back("script " + std::string(request.idempotency_key));
        last_script = request;
        if (failure) co_return *failure;
        models::ContributionResult result;
        if (!request.idempotency_key.empty()) {
            if (const auto found = remembered.find(request.idempotency_key); found != remembered.end()) {
                result.kind = models::ContributionResult::Kind::kReplayed;
                result.value = found->second;
                co_return result;
            }
        }
        if (scripted) {
            result = *std::exchange(scripted, std::nullopt);
            if (result.kind == models::ContributionResult::Kind::kRefused) co_return result;
        }
        result.value = ++counter;
        if (!request.idempotency_key.empty()) remembered.emplace(request.idempotency_key, result.value);
        co_return result;
    }
    boost::asio::awaitable<base::Result<std::optional<std::int64_t>>> Remembered(std::string_view key) override {
        calls.push_back("get " + std::string(key));
        if (failure) co_return *failure;
        const auto found = remembered.find(key);
        if (found == remembered.end()) co_return std::optional<std::int64_t>();
        co_return std::optional<std::int64_t>(found->second);
    }
};

// Runs `task` to its end on an io_context of its own.
template <class T>
T RunToEnd(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr failure, T value) {
        if (failure) std::rethrow_exception(failure);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

inline void RunToEnd(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
    io.run();
}

}  // namespace testcontrollers

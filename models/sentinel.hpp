// Reaching the primary that Redis Sentinel names, for the pool and the
// pipelined lanes alike: the dial routine asks the Sentinels in turn where the
// primary is, remembers the answer, dials it as the configured address would
// be dialled (TLS, AUTH, SELECT) and checks with ROLE that the new connection
// really is the primary's before handing it out. A failed dial, a connection
// that breaks, a server that says it is a replica, or a write refused with
// READONLY make the next dial ask again; an answer that names another address
// (or a refused write) starts a new generation, and connections dialled under
// an older one are dropped at their next use. Nothing polls: what is known is
// only renewed by the dials that need it. Safe from any thread: the answer is
// kept under a lock held only while it is read or replaced, never across a
// dial.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/connection.hpp"
#include "models/dial.hpp"
#include "models/redis_pool.hpp"
#include "settings/store.hpp"

namespace models {

// The Sentinel settings, as configured. No Sentinels: the configured address
// is dialled, as without these keys.
struct SentinelOptions {
    std::vector<std::string> sentinels;  // "host:port", "[v6]:port"
    std::string master;                  // the name the Sentinels monitor the primary under
    std::string username;                // AUTH on Sentinel connections, as redisUsername on data ones
    std::string password;
};

// redisSentinels: comma-separated host:port entries (spaces around an entry
// ignored), each with a host and a port from 1 to 65535. The error names the
// entry at fault.
base::Result<std::vector<std::string>> ParseSentinelList(std::string_view text);

// redisSentinels, redisSentinelMaster, redisSentinelUsername and
// redisSentinelPassword from `store`, checked together (and against
// redisCluster): the error is what the service stops with at start-up.
base::Result<SentinelOptions> ReadSentinelOptions(const settings::Store& store);

// The texts a request fails with when the primary cannot be found.
std::string NoSentinelAnsweredText(std::string_view master);
std::string NotPrimaryText(std::string_view address, std::string_view master, std::string_view role);

class SentinelResolver final : public AddressSource, public std::enable_shared_from_this<SentinelResolver> {
public:
    // How a data connection to one address is dialled (TLS names included).
    using NodeDial = std::function<RedisPool::DialRoutine(const std::string& address)>;

    // `sentinels`: one target per Sentinel, asked in this order, starting
    // with the one that answered last.
    SentinelResolver(std::string master, std::vector<DialTarget> sentinels, NodeDial node_dial);

    // The dial routine: a prepared connection to the primary whose role was
    // checked. When the remembered answer fails, the Sentinels are asked
    // once more and their answer tried; what that fails with is returned.
    boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> Dial(const DialLimits& limits);

    // The Sentinels' answer, asked in turn, each within `limits` (connect,
    // then the reply): "host:port", or NoSentinelAnsweredText.
    boost::asio::awaitable<base::Result<std::string>> Ask(const DialLimits& limits);

    std::uint64_t generation() const override { return generation_.load(std::memory_order_acquire); }
    void Suspect(std::uint64_t generation, bool not_primary) override;

private:
    struct Answer {
        RedisPool::DialRoutine dial;
        std::string address;
        std::uint64_t generation = 0;
    };
    // The remembered answer, when it may still be used.
    std::optional<Answer> remembered() const;
    // Keeps a fresh answer; another address than the last starts a new
    // generation.
    Answer remember(const std::string& address);
    boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> tryAnswer(const Answer& answer,
                                                                                  const DialLimits& limits);

    const std::string master_;
    const std::vector<DialTarget> sentinels_;
    const NodeDial node_dial_;

    mutable std::mutex mutex_;  // guards the answer below; never held across a wait
    std::string address_;       // the last answer; "" before the first
    RedisPool::DialRoutine dial_;  // dials address_
    bool usable_ = false;       // address_ may be dialled without asking again
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> first_asked_{0};  // the Sentinel that answered last
};

}  // namespace models

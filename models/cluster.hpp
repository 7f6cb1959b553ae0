// Redis Cluster behind the client seam (redisCluster): each command goes to
// the primary that owns its key's hash slot, through a client of its own per
// node (pooled or pipelined, with the same limits as a single server's).
//
// The slot map comes from CLUSTER SHARDS (CLUSTER SLOTS on a server that
// does not know it), asked of any node that answers. It is loaded on first
// use, and again after a MOVED reply and after a command failed on a node's
// connection (the node may have failed over); at most one load runs at a
// time, and not more often than every 100 ms. Until the map is known, a
// command goes to the configured address, and its MOVED tells where to go.
//
// A command is never sent twice once it may have reached a node: MOVED and
// ASK mean the node did not execute it, so it is sent to the node they name
// (ASK preceded by ASKING on the same connection), at most five times in all;
// a time-out, a cut connection or a failed dial is the command's failure, as
// with a single server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "models/client.hpp"
#include "models/redis_pool.hpp"
#include "models/resp.hpp"

namespace models {

inline constexpr std::size_t kClusterSlots = 16384;
inline constexpr int kMaxRedirections = 5;
inline constexpr std::string_view kTooManyRedirectionsText = "redis cluster: too many redirections";

// The hash slot of a key: CRC16 of its hash tag (the text between the first
// "{" and the next "}", when not empty) or of the whole key, modulo 16384.
std::uint16_t KeySlot(std::string_view key);

// The key a command of this service is routed by: the first argument of
// key commands, the first key of EVAL and EVALSHA; none for the others
// (PING, CLUSTER, ...), which any node answers.
std::optional<std::string_view> RoutingKey(std::string_view command, std::span<const std::string_view> args);

// "MOVED 3999 127.0.0.1:6381" and "ASK 3999 127.0.0.1:6381", from a
// server's error reply.
struct Redirection {
    bool ask = false;
    std::uint16_t slot = 0;
    std::string address;  // host:port, "[v6]:port" for an IPv6 address
};
std::optional<Redirection> ParseRedirection(std::string_view error);

// Who owns which slot: the primaries' addresses, and for each slot the
// index of its owner (-1: nobody known).
struct SlotMap {
    std::vector<std::string> nodes;
    std::vector<std::int16_t> owner = std::vector<std::int16_t>(kClusterSlots, -1);
    const std::string* OwnerOf(std::uint16_t slot) const {
        const std::int16_t at = owner[slot];
        return at < 0 ? nullptr : &nodes[static_cast<std::size_t>(at)];
    }
    // Sets the owner of [first, last], adding the node when it is new.
    void Assign(std::uint16_t first, std::uint16_t last, const std::string& address);
};

// The map from a CLUSTER SHARDS reply (primaries only; with `tls`, a node's
// "tls-port" when it has one), or from a CLUSTER SLOTS reply. `fallback_host`
// stands in for a node that reports no address of its own ("" or "?").
base::Result<SlotMap> SlotMapFromShards(const Reply& reply, bool tls, std::string_view fallback_host);
base::Result<SlotMap> SlotMapFromSlots(const Reply& reply, std::string_view fallback_host);

class RedisCluster final : public RedisClient {
public:
    // The dial routine of one node, by its address.
    using NodeDial = std::function<RedisPool::DialRoutine(const std::string& address)>;
    // A client (pool or pipeline) over one node's dial routine.
    using ClientFactory = std::function<std::unique_ptr<RedisClient>(RedisPool::DialRoutine)>;

    RedisCluster(std::string seed_address, NodeDial node_dial, ClientFactory make_client, bool tls);
    RedisCluster(const RedisCluster&) = delete;
    RedisCluster& operator=(const RedisCluster&) = delete;
    ~RedisCluster() override;

    boost::asio::awaitable<CommandOutcome> Execute(std::string_view command, std::span<const std::string_view> args,
                                                   Reply& reply) override;

    // Summed over the nodes' clients.
    ClientFigures figures() const override;

    // The address that owns `key`'s slot as far as the map knows, else the
    // configured one; loads the map first when it has never been loaded.
    boost::asio::awaitable<std::string> OwnerAddress(std::string_view key);

    // Loads the map now (a load already running is waited for instead of
    // starting another); false when no node answered with one.
    boost::asio::awaitable<bool> Refresh();

    // The map in use, for tests and operators; null before the first load.
    std::shared_ptr<const SlotMap> slot_map() const;

private:
    struct Node;
    Node& node(const std::string& address);
    // The owner of `slot` in `map` (null: none loaded yet), else the configured address.
    std::string ownerOrSeed(const SlotMap* map, std::uint16_t slot) const;
    void noteMoved(const Redirection& moved);
    // Starts a load unless one runs or one ended less than 100 ms ago.
    void refreshSoon(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<CommandOutcome> asking(Node& node, std::string_view command,
                                                  std::span<const std::string_view> args, Reply& reply);
    boost::asio::awaitable<void> load();
    boost::asio::awaitable<base::Result<SlotMap>> askForMap(const std::string& address);
    void install(SlotMap map);
    void loaded();  // a load ended, with or without a map

    const std::string seed_;
    const NodeDial node_dial_;
    const ClientFactory make_client_;
    const bool tls_;

    mutable std::mutex mutex_;  // guards nodes_ and map_
    std::map<std::string, std::unique_ptr<Node>, std::less<>> nodes_;  // never removed: a node's client may be in use
    std::shared_ptr<const SlotMap> map_;
    std::atomic<bool> loading_{false};
    std::atomic<std::int64_t> last_load_ns_{0};
};

}  // namespace models

// Redis Cluster behind the client seam (redisCluster): each command goes to
// the primary that owns its key's hash slot, through a client of its own per
// node (pooled or pipelined, with the same limits as a single server's).
//
// The slot map comes from CLUSTER SHARDS (CLUSTER SLOTS on a server that
// does not know it), asked of any node that answers. It is loaded on first
// use, and again after a MOVED reply and after a command failed on a node's
// connection (the node may have failed over); at most one load runs at a
// time, and not more often than every 100 ms. Whoever needs the map while a
// load runs waits for that load's outcome. Until the map is known, a command
// goes to the configured address, and its MOVED tells where to go.
//
// A node's client is kept while a map names the node (the configured
// address always is). A newly loaded map retires the nodes it no longer
// names: a command already on such a node finishes there, and the node's
// client and connections go with the last command that holds it. A command
// routed by an older map to a node no map names any more gets a client for
// itself alone, which goes when the command ends. A node's dial routine (and
// so its TLS context, read from the files once) is made with the node,
// outside any lock, and serves its connections and readiness's alike.
//
// A command is never sent twice once it may have reached a node: MOVED and
// ASK mean the node did not execute it, so it is sent to the node they name
// (ASK preceded by ASKING on the same connection), at most five times in all;
// a time-out, a cut connection or a failed dial is the command's failure, as
// with a single server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include "base/shared_outcome.hpp"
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

    // Summed over the nodes' clients; the counts of retired nodes stay in
    // the totals.
    ClientFigures figures() const override;

    // The dial routine of the node at `address` (made with the node, if it
    // is new): for a connection of the caller's own, such as readiness's.
    RedisPool::DialRoutine DialRoutineOf(const std::string& address);

    // Nodes whose clients exist now: those a map names, and retired ones
    // still finishing a command.
    std::size_t node_count() const;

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
    struct Nodes;
    using Load = base::SharedOutcome<bool>;  // set when a map load ends, with or without a map

    // The node at `address`, made if need be and kept while a map names it.
    std::shared_ptr<Node> node(const std::string& address);
    std::shared_ptr<Node> makeNode(const std::string& address) const;
    bool namedLocked(const std::string& address) const;
    // The owner of `slot` in `map` (null: none loaded yet), else the configured address.
    std::string ownerOrSeed(const SlotMap* map, std::uint16_t slot) const;
    void noteMoved(const Redirection& moved);
    // Starts a load unless one runs or one ended less than 100 ms ago.
    void refreshSoon(const boost::asio::any_io_executor& executor);
    boost::asio::awaitable<CommandOutcome> asking(Node& node, std::string_view command,
                                                  std::span<const std::string_view> args, Reply& reply);
    boost::asio::awaitable<void> load(std::shared_ptr<Load> outcome);
    boost::asio::awaitable<void> loadMap();
    boost::asio::awaitable<base::Result<SlotMap>> askForMap(const std::string& address);
    void install(SlotMap map);
    void loaded(const std::shared_ptr<Load>& outcome);  // a load ended, with or without a map

    const std::string seed_;
    const NodeDial node_dial_;
    const ClientFactory make_client_;
    const bool tls_;
    const std::shared_ptr<Nodes> live_;  // shared with each node, which leaves it when destroyed

    mutable std::mutex mutex_;  // guards nodes_, map_ and load_
    // The nodes a map names (and the configured one). A command holds its
    // node, so one removed here lives on until its commands end.
    std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;
    std::shared_ptr<const SlotMap> map_;
    std::shared_ptr<Load> load_;  // the load running, if any
    std::atomic<std::int64_t> last_load_ns_{0};
};

}  // namespace models

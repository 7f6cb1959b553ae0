#include "models/cluster.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"

namespace models {
namespace {

namespace net = boost::asio;

constexpr auto kMinLoadGap = std::chrono::milliseconds(100);

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return base::LowerAscii(a) == base::LowerAscii(b); }

std::string joinHostPort(std::string_view host, std::int64_t port) {
    std::string address;
    if (host.find(':') != std::string_view::npos) {
        address.append("[").append(host).append("]");
    } else {
        address.append(host);
    }
    address.append(":").append(std::to_string(port));
    return address;
}

std::optional<std::int64_t> integerOf(const Reply& value) {
    if (value.kind == ReplyKind::kInteger) return value.integer;
    if (value.kind == ReplyKind::kBulk) {
        const base::Result<std::int64_t> parsed = ParseInt64(value.text);
        if (parsed.ok()) return parsed.value();
    }
    return std::nullopt;
}

bool isSlot(std::int64_t value) { return value >= 0 && value < static_cast<std::int64_t>(kClusterSlots); }

// A field of a flat name/value array (how RESP2 carries a map).
const Reply* field(const Reply& map, std::string_view name) {
    if (map.kind != ReplyKind::kArray) return nullptr;
    for (std::size_t i = 0; i + 1 < map.elements.size(); i += 2) {
        if (map.elements[i].kind == ReplyKind::kBulk && map.elements[i].text == name) return &map.elements[i + 1];
    }
    return nullptr;
}

std::string hostOrFallback(std::string_view host, std::string_view fallback) {
    if (host.empty() || host == "?") return std::string(fallback);
    return std::string(host);
}

const base::Error kUnreadableMap{"redis cluster: unexpected slot map reply"};

}  // namespace

std::uint16_t KeySlot(std::string_view key) {
    if (const auto open = key.find('{'); open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    std::uint16_t crc = 0;  // CRC16-CCITT (XMODEM): polynomial 0x1021, no reflection, initial 0
    for (const char c : key) {
        crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return static_cast<std::uint16_t>(crc % kClusterSlots);
}

std::optional<std::string_view> RoutingKey(std::string_view command, std::span<const std::string_view> args) {
    if (equalsIgnoreCase(command, "EVALSHA") || equalsIgnoreCase(command, "EVAL")) {
        if (args.size() < 3) return std::nullopt;
        const base::Result<std::int64_t> keys = ParseInt64(args[1]);
        if (!keys.ok() || keys.value() < 1) return std::nullopt;
        return args[2];
    }
    static constexpr std::string_view kKeyless[] = {"PING", "CLUSTER", "ASKING", "SELECT", "AUTH",
                                                    "INFO", "TIME",    "SCRIPT", "HELLO"};
    for (const std::string_view keyless : kKeyless) {
        if (equalsIgnoreCase(command, keyless)) return std::nullopt;
    }
    if (args.empty()) return std::nullopt;
    return args[0];
}

std::optional<Redirection> ParseRedirection(std::string_view error) {
    Redirection redirection;
    if (error.starts_with("MOVED ")) {
        error.remove_prefix(6);
    } else if (error.starts_with("ASK ")) {
        redirection.ask = true;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const auto space = error.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view slot_text = error.substr(0, space);
    unsigned slot = 0;
    const auto [end, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
    if (ec != std::errc{} || end != slot_text.data() + slot_text.size() || slot >= kClusterSlots) return std::nullopt;
    redirection.slot = static_cast<std::uint16_t>(slot);
    redirection.address = std::string(error.substr(space + 1));
    if (redirection.address.empty() || redirection.address.find(' ') != std::string::npos) return std::nullopt;
    return redirection;
}

void SlotMap::Assign(std::uint16_t first, std::uint16_t last, const std::string& address) {
    std::size_t at = 0;
    while (at < nodes.size() && nodes[at] != address) ++at;
    if (at == nodes.size()) nodes.push_back(address);
    for (std::size_t slot = first; slot <= last; ++slot) owner[slot] = static_cast<std::int16_t>(at);
}

base::Result<SlotMap> SlotMapFromShards(const Reply& reply, bool tls, std::string_view fallback_host) {
    if (reply.kind != ReplyKind::kArray) return kUnreadableMap;
    SlotMap map;
    for (const Reply& shard : reply.elements) {
        const Reply* slots = field(shard, "slots");
        const Reply* nodes = field(shard, "nodes");
        if (slots == nullptr || nodes == nullptr || slots->kind != ReplyKind::kArray ||
            nodes->kind != ReplyKind::kArray || slots->elements.size() % 2 != 0) {
            return kUnreadableMap;
        }
        const Reply* primary = nullptr;
        for (const Reply& node : nodes->elements) {
            const Reply* role = field(node, "role");
            const Reply* health = field(node, "health");
            if (role != nullptr && role->text == "master" && (health == nullptr || health->text != "fail")) {
                primary = &node;
                break;
            }
        }
        if (primary == nullptr) continue;  // a shard whose primary failed and whose replica is not promoted yet
        const Reply* port = tls ? field(*primary, "tls-port") : nullptr;
        if (port == nullptr) port = field(*primary, "port");
        const Reply* endpoint = field(*primary, "endpoint");
        const Reply* ip = field(*primary, "ip");
        const std::optional<std::int64_t> port_number = port ? integerOf(*port) : std::nullopt;
        if (!port_number) return kUnreadableMap;
        std::string_view host = endpoint != nullptr ? std::string_view(endpoint->text) : std::string_view();
        if ((host.empty() || host == "?") && ip != nullptr) host = ip->text;
        const std::string address = joinHostPort(hostOrFallback(host, fallback_host), *port_number);
        for (std::size_t i = 0; i < slots->elements.size(); i += 2) {
            const std::optional<std::int64_t> first = integerOf(slots->elements[i]);
            const std::optional<std::int64_t> last = integerOf(slots->elements[i + 1]);
            if (!first || !last || !isSlot(*first) || !isSlot(*last) || *first > *last) return kUnreadableMap;
            map.Assign(static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last), address);
        }
    }
    return map;
}

base::Result<SlotMap> SlotMapFromSlots(const Reply& reply, std::string_view fallback_host) {
    if (reply.kind != ReplyKind::kArray) return kUnreadableMap;
    SlotMap map;
    for (const Reply& range : reply.elements) {
        if (range.kind != ReplyKind::kArray || range.elements.size() < 3) return kUnreadableMap;
        const std::optional<std::int64_t> first = integerOf(range.elements[0]);
        const std::optional<std::int64_t> last = integerOf(range.elements[1]);
        const Reply& primary = range.elements[2];
        if (!first || !last || !isSlot(*first) || !isSlot(*last) || *first > *last ||
            primary.kind != ReplyKind::kArray || primary.elements.size() < 2) {
            return kUnreadableMap;
        }
        const std::optional<std::int64_t> port = integerOf(primary.elements[1]);
        if (!port) return kUnreadableMap;
        map.Assign(static_cast<std::uint16_t>(*first), static_cast<std::uint16_t>(*last),
                   joinHostPort(hostOrFallback(primary.elements[0].text, fallback_host), *port));
    }
    return map;
}

struct RedisCluster::Node {
    std::string address;
    RedisPool::DialRoutine dial;  // made once: it may have read TLS files
    std::unique_ptr<RedisClient> client;
    // ASKING and the command it is for must go out together on one
    // connection: a command of someone else's between them would be taken
    // as the one asked for. They get connections of their own.
    std::unique_ptr<RedisPool> asking;
};

// Every node not yet destroyed, for the figures, and what destroyed nodes
// counted, so that the totals never go back.
struct RedisCluster::Nodes {
    mutable std::mutex mutex;  // taken after the cluster's, never before it
    std::vector<const Node*> live;
    ClientFigures retired;  // counts only: a destroyed node has nothing open
};

namespace {

void addCounts(ClientFigures& sum, const ClientFigures& f) {
    sum.dials += f.dials;
    sum.dial_failures += f.dial_failures;
    sum.exhausted += f.exhausted;
    sum.broken += f.broken;
    sum.stale_pruned += f.stale_pruned;
}

}  // namespace

RedisCluster::RedisCluster(std::string seed_address, NodeDial node_dial, ClientFactory make_client, bool tls)
    : seed_(std::move(seed_address)),
      node_dial_(std::move(node_dial)),
      make_client_(std::move(make_client)),
      tls_(tls),
      live_(std::make_shared<Nodes>()) {}

RedisCluster::~RedisCluster() = default;

std::shared_ptr<RedisCluster::Node> RedisCluster::makeNode(const std::string& address) const {
    auto made = std::make_unique<Node>();
    made->address = address;
    made->dial = node_dial_(address);
    made->client = make_client_(made->dial);
    RedisPoolLimits limits;
    limits.open_limit = 8;
    made->asking = std::make_unique<RedisPool>(made->dial, &std::chrono::steady_clock::now, limits);
    {
        std::lock_guard lock(live_->mutex);
        live_->live.push_back(made.get());
    }
    // The last holder takes the node out of the figures, keeping its counts,
    // and closes what it still has open.
    return std::shared_ptr<Node>(made.release(), [live = live_](Node* gone) {
        {
            std::lock_guard lock(live->mutex);
            addCounts(live->retired, gone->client->figures());
            addCounts(live->retired, gone->asking->figures());
            std::erase(live->live, gone);
        }
        delete gone;
    });
}

bool RedisCluster::namedLocked(const std::string& address) const {
    if (address == seed_) return true;
    return map_ && std::find(map_->nodes.begin(), map_->nodes.end(), address) != map_->nodes.end();
}

std::shared_ptr<RedisCluster::Node> RedisCluster::node(const std::string& address) {
    {
        std::lock_guard lock(mutex_);
        if (auto found = nodes_.find(address); found != nodes_.end()) return found->second;
    }
    // Made outside the lock, which every command takes: making the dial
    // routine may read the CA, certificate and key files. Should another
    // thread make the same node meanwhile, ours is dropped unused (after the
    // lock is released: it is declared first).
    std::shared_ptr<Node> made = makeNode(address);
    std::lock_guard lock(mutex_);
    if (auto found = nodes_.find(address); found != nodes_.end()) return found->second;
    // Checked again here: a map loaded since the command chose the address
    // may have retired it. Then the node serves this command only.
    if (namedLocked(address)) nodes_.emplace(address, made);
    return made;
}

RedisPool::DialRoutine RedisCluster::DialRoutineOf(const std::string& address) { return node(address)->dial; }

std::size_t RedisCluster::node_count() const {
    std::lock_guard lock(live_->mutex);
    return live_->live.size();
}

std::shared_ptr<const SlotMap> RedisCluster::slot_map() const {
    std::lock_guard lock(mutex_);
    return map_;
}

std::string RedisCluster::ownerOrSeed(const SlotMap* map, std::uint16_t slot) const {
    if (map != nullptr) {
        if (const std::string* owner = map->OwnerOf(slot)) return *owner;
    }
    return seed_;
}

void RedisCluster::noteMoved(const Redirection& moved) {
    std::lock_guard lock(mutex_);
    auto updated = map_ ? std::make_shared<SlotMap>(*map_) : std::make_shared<SlotMap>();
    updated->Assign(moved.slot, moved.slot, moved.address);
    map_ = std::move(updated);
}

void RedisCluster::refreshSoon(const net::any_io_executor& executor) {
    if (nowNs() - last_load_ns_.load(std::memory_order_relaxed) < std::chrono::nanoseconds(kMinLoadGap).count()) {
        return;
    }
    std::shared_ptr<Load> outcome;
    {
        std::lock_guard lock(mutex_);
        if (load_) return;
        outcome = load_ = std::make_shared<Load>();
    }
    net::co_spawn(executor, load(std::move(outcome)), [](const std::exception_ptr&) {});
}

net::awaitable<bool> RedisCluster::Refresh() {
    std::shared_ptr<Load> outcome;
    bool mine = false;
    {
        std::lock_guard lock(mutex_);
        if (!load_) {
            load_ = std::make_shared<Load>();
            mine = true;
        }
        outcome = load_;
    }
    if (mine) {
        co_await load(outcome);
    } else {
        co_await outcome->Wait();
    }
    co_return slot_map() != nullptr;
}

net::awaitable<base::Result<SlotMap>> RedisCluster::askForMap(const std::string& address) {
    const std::shared_ptr<Node> target = node(address);
    const base::Result<base::HostPort> split = base::SplitHostPort(address);
    const std::string host = split.ok() ? std::string(split.value().host) : std::string();
    Reply reply;
    const std::string_view shards[] = {"SHARDS"};
    CommandOutcome outcome = co_await target->client->Execute("CLUSTER", shards, reply);
    if (outcome.ok()) co_return SlotMapFromShards(reply, tls_, host);
    if (outcome.failure != CommandFailure::kServer) co_return outcome.error;
    // A server older than CLUSTER SHARDS.
    const std::string_view slots[] = {"SLOTS"};
    outcome = co_await target->client->Execute("CLUSTER", slots, reply);
    if (outcome.ok()) co_return SlotMapFromSlots(reply, host);
    co_return outcome.error;
}

void RedisCluster::install(SlotMap map) {
    auto loaded = std::make_shared<const SlotMap>(std::move(map));
    // Dropped after the lock is released: the last of a retired node's
    // holders closes its connections.
    std::vector<std::shared_ptr<Node>> retired;
    std::lock_guard lock(mutex_);
    map_ = std::move(loaded);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        if (namedLocked(it->first)) {
            ++it;
        } else {
            retired.push_back(std::move(it->second));
            it = nodes_.erase(it);
        }
    }
}

void RedisCluster::loaded(const std::shared_ptr<Load>& outcome) {
    last_load_ns_.store(nowNs(), std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        if (load_ == outcome) load_.reset();
    }
    outcome->Set(true);
}

net::awaitable<void> RedisCluster::load(std::shared_ptr<Load> outcome) {
    // The load ends on every way out, an exception included: its waiters
    // wake, and the next load may start. (A frame destroyed unfinished, with
    // its context, touches nothing: the cluster may be gone.)
    try {
        co_await loadMap();
    } catch (...) {
        loaded(outcome);
        throw;
    }
    loaded(outcome);
}

net::awaitable<void> RedisCluster::loadMap() {
    // The configured node first, then every primary the map knows.
    std::vector<std::string> candidates{seed_};
    if (const std::shared_ptr<const SlotMap> map = slot_map()) {
        candidates.insert(candidates.end(), map->nodes.begin(), map->nodes.end());
    }
    for (const std::string& address : candidates) {
        base::Result<SlotMap> map = co_await askForMap(address);
        if (map.ok() && !map.value().nodes.empty()) {
            install(std::move(map.value()));
            break;
        }
    }
}

net::awaitable<std::string> RedisCluster::OwnerAddress(std::string_view key) {
    if (!slot_map()) co_await Refresh();
    co_return ownerOrSeed(slot_map().get(), KeySlot(key));
}

net::awaitable<CommandOutcome> RedisCluster::asking(Node& target, std::string_view command,
                                                    std::span<const std::string_view> args, Reply& reply) {
    RedisHandle handle = co_await target.asking->Borrow();
    if (!handle.ok()) co_return handle.BorrowFailure();
    const base::Result<const Reply*> asked = co_await handle.Execute("ASKING", {});
    if (!asked.ok()) co_return handle.RoundTripFailure(asked.error());
    const base::Result<const Reply*> received = co_await handle.Execute(command, args);
    if (!received.ok()) co_return handle.RoundTripFailure(received.error());
    reply = *received.value();
    co_return CommandOutcome{};
}

net::awaitable<CommandOutcome> RedisCluster::Execute(std::string_view command, std::span<const std::string_view> args,
                                                     Reply& reply) {
    const net::any_io_executor executor = co_await net::this_coro::executor;
    const std::shared_ptr<const SlotMap> map = slot_map();
    if (!map) refreshSoon(executor);
    const std::optional<std::string_view> key = RoutingKey(command, args);
    std::string address = key ? ownerOrSeed(map.get(), KeySlot(*key)) : seed_;
    bool ask = false;
    for (int sent = 0; sent < kMaxRedirections; ++sent) {
        // Held until the command is done with it: a map loaded meanwhile may
        // retire the node, which then goes when the command ends.
        const std::shared_ptr<Node> target = node(address);
        CommandOutcome outcome;
        if (ask) {
            outcome = co_await asking(*target, command, args, reply);
        } else {
            outcome = co_await target->client->Execute(command, args, reply);
        }
        if (outcome.failure == CommandFailure::kServer) {
            if (std::optional<Redirection> redirection = ParseRedirection(outcome.error.text)) {
                // Not executed where it went: it goes where it was sent.
                if (redirection->address.starts_with(':')) {
                    // A node that does not know its own address: the one we dialled.
                    const auto split = base::SplitHostPort(address);
                    if (split.ok()) redirection->address.insert(0, split.value().host);
                }
                if (!redirection->ask) {
                    noteMoved(*redirection);
                    refreshSoon(executor);
                }
                ask = redirection->ask;
                address = std::move(redirection->address);
                continue;
            }
        } else if (outcome.failure == CommandFailure::kConnection || outcome.failure == CommandFailure::kDial) {
            // The node may have failed over: the next command should find
            // the new owner.
            refreshSoon(executor);
        }
        co_return outcome;
    }
    co_return CommandOutcome{CommandFailure::kServer, base::Error{std::string(kTooManyRedirectionsText)}};
}

ClientFigures RedisCluster::figures() const {
    std::lock_guard lock(live_->mutex);
    ClientFigures sum = live_->retired;
    // The limit is the live nodes' together, and none at all as soon as one
    // node's connections are not limited in number (pipelined nodes): a sum
    // of the ASKING pools alone would make the in-use figure look near it.
    bool limited = true;
    for (const Node* node : live_->live) {
        const RedisClient* clients[] = {node->client.get(), node->asking.get()};
        for (const RedisClient* client : clients) {
            const ClientFigures f = client->figures();
            sum.open += f.open;
            sum.idle += f.idle;
            sum.open_limit += f.open_limit;
            limited = limited && f.open_limit > 0;
            addCounts(sum, f);
        }
    }
    if (!limited) sum.open_limit = 0;
    return sum;
}

}  // namespace models

/*
 * Checks the Sentinel settings and finds and dials the current primary. Dial first tries the
 * remembered address; if that fails, Ask goes round the Sentinels, remember stores the address
 * they give, and tryAnswer connects and has the server confirm its role. generation_ numbers the
 * answers, so a report to Suspect about an older one is ignored. mutex_ guards the remembered
 * answer and is not held across a co_await.
 */
#include "models/sentinel.hpp"

#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include "base/text.hpp"
#include "models/resp.hpp"

namespace models {
namespace {

constexpr std::string_view kRoleMaster = "master";

base::Error entryError(std::string_view list, std::string_view entry, std::string_view why) {
    return base::Error{"redisSentinels = " + base::Quoted(list) + ": entry " + base::Quoted(entry) + " " +
                       std::string(why)};
}

// "host:port" from the two bulk strings of get-master-addr-by-name; an IPv6
// address goes in brackets, as the dial expects it.
std::optional<std::string> addressOf(const Reply& reply) {
    if (reply.kind != ReplyKind::kArray || reply.elements.size() != 2) return std::nullopt;
    const Reply& host = reply.elements[0];
    const Reply& port = reply.elements[1];
    if (host.kind != ReplyKind::kBulk || port.kind != ReplyKind::kBulk || host.text.empty()) return std::nullopt;
    // The 16-bit type makes from_chars refuse numbers above 65535; 0 is refused separately, and
    // text after the digits by the end check.
    std::uint16_t number = 0;
    const char* end = port.text.data() + port.text.size();
    const auto [parsed_end, ec] = std::from_chars(port.text.data(), end, number);
    if (ec != std::errc{} || parsed_end != end || number == 0) return std::nullopt;
    // A colon in the host marks IPv6: ::1 with port 6379 becomes [::1]:6379.
    const bool v6 = host.text.find(':') != std::string::npos;
    return (v6 ? "[" + host.text + "]" : host.text) + ":" + port.text;
}

}  // namespace

// One bad entry fails the whole list, and an empty text or a trailing comma counts as an empty
// entry, so a list that succeeds has at least one Sentinel. sentinelDialRoutine relies on that
// when it takes the front one.
base::Result<std::vector<std::string>> ParseSentinelList(std::string_view text) {
    std::vector<std::string> sentinels;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string_view entry =
            base::TrimSpace(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
        if (entry.empty()) {
            return base::Error{"redisSentinels = " + base::Quoted(text) + " has an empty entry"};
        }
        const base::Result<base::HostPort> split = base::SplitHostPort(entry);
        if (base::IsUnixSocketPath(entry) || !split.ok() || split.value().host.empty()) {
            return entryError(text, entry, "is not host:port");
        }
        const std::string_view port = split.value().port;
        // An int also reads a minus sign and numbers above 65535, which the range test then
        // refuses; a number too long for int is reported through ec.
        int number = 0;
        const auto [port_end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || ec != std::errc{} || port_end != port.data() + port.size() || number < 1 ||
            number > 65535) {
            return entryError(text, entry, "has no port from 1 to 65535");
        }
        sentinels.emplace_back(entry);
        if (comma == std::string_view::npos) break;
        begin = comma + 1;
    }
    return sentinels;
}

base::Result<SentinelOptions> ReadSentinelOptions(const settings::Store& store) {
    SentinelOptions options;
    const std::string list = store.Get("redisSentinels");
    options.master = store.Get("redisSentinelMaster");
    // Both empty means Sentinel is not in use; InitRedisPool tells that from the empty sentinels
    // list.
    if (list.empty() && options.master.empty()) return options;
    if (list.empty()) {
        return base::Error{"redisSentinelMaster is set but redisSentinels is not: name the Sentinels to ask "
                           "(host:port, comma-separated)"};
    }
    if (options.master.empty()) {
        return base::Error{"redisSentinels is set but redisSentinelMaster is not: the Sentinels are asked for the "
                           "primary by its name"};
    }
    if (store.GetBool("redisCluster", false)) {
        return base::Error{"redisSentinels is set and redisCluster is on: a Redis Cluster fails over by itself, "
                           "without Sentinel; set one or the other"};
    }
    base::Result<std::vector<std::string>> sentinels = ParseSentinelList(list);
    if (!sentinels.ok()) return sentinels.error();
    options.sentinels = std::move(sentinels.value());
    options.username = store.Get("redisSentinelUsername");
    options.password = store.Get("redisSentinelPassword");
    return options;
}

std::string NoSentinelAnsweredText(std::string_view master) {
    return "redis: no sentinel answered for master " + base::Quoted(master);
}

std::string NotPrimaryText(std::string_view address, std::string_view master, std::string_view role) {
    return "redis: " + std::string(address) + " is not the master " + base::Quoted(master) + " (role " +
           base::Quoted(role) + ")";
}

SentinelResolver::SentinelResolver(std::string master, std::vector<DialTarget> sentinels, NodeDial node_dial)
    : master_(std::move(master)), sentinels_(std::move(sentinels)), node_dial_(std::move(node_dial)) {}

// Takes the three fields under one lock so that they belong to the same answer.
std::optional<SentinelResolver::Answer> SentinelResolver::remembered() const {
    std::lock_guard lock(mutex_);
    if (!usable_) return std::nullopt;
    return Answer{dial_, address_, generation_.load(std::memory_order_relaxed)};
}

// An unchanged address keeps its dial routine and generation, so connections made from it still
// match. If a broken connection of generation 4 is reported and the same address is named again, 4
// stays in place; another address makes it 5. node_dial_ runs with the lock held.
SentinelResolver::Answer SentinelResolver::remember(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (address != address_ || !dial_) {
        address_ = address;
        dial_ = node_dial_(address_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    usable_ = true;
    return Answer{dial_, address_, generation_.load(std::memory_order_relaxed)};
}

void SentinelResolver::Suspect(std::uint64_t generation, bool not_primary) {
    std::lock_guard lock(mutex_);
    // A report about an answer already replaced changes nothing.
    if (generation != generation_.load(std::memory_order_relaxed)) return;
    // Sends the next Dial to the Sentinels. address_ and dial_ stay, in case the same server is
    // named again.
    usable_ = false;
    // Every connection to a server that refused a write as a replica would
    // refuse the next one too; a broken connection says less, and the others
    // are kept unless the Sentinels now name another address.
    if (not_primary) generation_.fetch_add(1, std::memory_order_acq_rel);
}

// Starts with the Sentinel that last gave an address and wraps round: with three of them and a
// start of 2, the order is 2, 0, 1. Why a particular Sentinel failed is not passed on.
boost::asio::awaitable<base::Result<std::string>> SentinelResolver::Ask(const DialLimits& limits) {
    const std::size_t count = sentinels_.size();
    const std::size_t first = first_asked_.load(std::memory_order_relaxed);
    const std::string_view args[] = {"get-master-addr-by-name", master_};
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t index = (first + i) % count;
        const DialTarget& sentinel = sentinels_[index];
        base::Result<std::unique_ptr<RedisConnection>> dialled =
            co_await models::Dial(sentinel, !sentinel.password.empty(), limits);
        if (!dialled.ok()) continue;
        const base::Result<const Reply*> reply = co_await dialled.value()->Execute("SENTINEL", args);
        std::optional<std::string> address;
        if (reply.ok()) address = addressOf(*reply.value());
        dialled.value()->Close();
        // A Sentinel that does not know the name (a nil answer) is passed
        // over like one that does not answer: another may know it.
        if (!address) continue;
        first_asked_.store(index, std::memory_order_relaxed);
        co_return std::move(*address);
    }
    co_return base::Error{NoSentinelAnsweredText(master_)};
}

// The answer is taken by reference, so the caller must keep it alive until the coroutine ends. A
// failed dial or ROLE makes the answer suspect but keeps its generation; a server with another
// role also ends the generation.
boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> SentinelResolver::tryAnswer(
    const Answer& answer, const DialLimits& limits) {
    base::Result<std::unique_ptr<RedisConnection>> dialled = co_await answer.dial(limits);
    if (!dialled.ok()) {
        Suspect(answer.generation, false);
        co_return dialled.error();
    }
    std::unique_ptr<RedisConnection> connection = std::move(dialled.value());
    // Sentinels can still name a server that has just been demoted, so the server itself is asked.
    const base::Result<const Reply*> role = co_await connection->Execute("ROLE", {});
    if (!role.ok()) {
        connection->Close();
        Suspect(answer.generation, false);
        co_return role.error();
    }
    const Reply& reply = *role.value();
    const bool primary = reply.kind == ReplyKind::kArray && !reply.elements.empty() &&
                         reply.elements[0].kind == ReplyKind::kBulk && reply.elements[0].text == kRoleMaster;
    if (!primary) {
        // Copied before Close, for the error text. A replica gives slave here; a reply that is not
        // an array is described by its kind.
        const std::string said = reply.kind == ReplyKind::kArray && !reply.elements.empty()
                                     ? reply.elements[0].text
                                     : std::string(ReplyKindName(reply.kind));
        connection->Close();
        Suspect(answer.generation, true);
        co_return base::Error{NotPrimaryText(answer.address, master_, said)};
    }
    // shared_from_this needs the resolver to be owned by a shared_ptr, as sentinelDialRoutine
    // makes it. The generation is the one dialled with, even if a newer answer has come since.
    connection->SetSource(shared_from_this(), answer.generation);
    co_return std::move(connection);
}

boost::asio::awaitable<base::Result<std::unique_ptr<RedisConnection>>> SentinelResolver::Dial(
    const DialLimits& limits) {
    // The remembered answer first: a dial costs no Sentinel round trip while
    // the primary stays where it was.
    if (std::optional<Answer> known = remembered()) {
        base::Result<std::unique_ptr<RedisConnection>> dialled = co_await tryAnswer(*known, limits);
        // A failure is dropped here: tryAnswer has already reported the answer to Suspect, and the
        // Sentinels are asked before giving up.
        if (dialled.ok()) co_return std::move(dialled);
    }
    base::Result<std::string> asked = co_await Ask(limits);
    if (!asked.ok()) co_return asked.error();
    // A failure here is returned, so one call tries at most two answers. The temporary Answer
    // lives until the whole co_await expression ends, as tryAnswer needs.
    co_return co_await tryAnswer(remember(asked.value()), limits);
}

}  // namespace models

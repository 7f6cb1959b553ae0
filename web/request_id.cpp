#include "web/request_id.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <utility>

namespace web {
namespace {

// Written at start-up only, before serving; never freed, as requests may
// still read them while the process exits.
bool g_request_ids = false;
TrustedProxies* g_id_proxies = nullptr;

constexpr std::string_view kRequestIdHeader = "X-Request-ID";

// The characters an id may hold, by byte.
constexpr std::array<bool, 256> kIdBytes = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("._:-")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// Seeded with 256 bits from the system once per thread: instances and
// threads draw from unrelated sequences, and a request costs no system call.
struct IdSource {
    IdSource() {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        engine.seed(seed);
    }
    std::mt19937_64 engine;
};

}  // namespace

void EnableRequestIds() { g_request_ids = true; }

bool RequestIdsEnabled() { return g_request_ids; }

void SetRequestIdProxies(TrustedProxies trusted) {
    if (g_id_proxies == nullptr) {
        g_id_proxies = new TrustedProxies(std::move(trusted));
    } else {
        *g_id_proxies = std::move(trusted);
    }
}

bool WellFormedRequestId(std::string_view id) {
    if (id.empty() || id.size() > kMaxRequestIdLength) return false;
    for (const char c : id) {
        if (!kIdBytes[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

void MakeRequestId(std::string& out) {
    thread_local IdSource source;
    static constexpr char kHex[] = "0123456789abcdef";
    out.resize(32);
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t bits = source.engine();
        for (std::size_t k = 0; k < 16; ++k, bits >>= 4) out[half * 16 + k] = kHex[bits & 0xF];
    }
}

void AssignRequestId(Request& request, const TrustedProxies* trusted) {
    // The header is looked at first: the peer's address is parsed only for
    // a request that carries one.
    const std::string_view given = request.Header(kRequestIdHeader);
    if (WellFormedRequestId(given) && PeerIsTrusted(request, trusted)) {
        CopyInto(request.request_id, given);
        return;
    }
    MakeRequestId(request.request_id);
}

void AssignRequestId(Request& request) { AssignRequestId(request, g_id_proxies); }

}  // namespace web

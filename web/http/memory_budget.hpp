// The process-wide budget for request bytes held in memory: bodies being
// read, their copies, decoded bodies and multipart parts. Each request holds
// a share that grows before its bytes are stored and goes back whole when the
// request ends, so the sum over all requests in progress never passes the
// limit, however many clients send large bodies at once. A request that
// would pass it is refused (503) instead of waiting, which keeps every other
// request served. Connections draw on it too, for read buffers that grew past
// their own small size.
//
// Once much of what was held has gone back (a burst of large requests, or
// thousands of clients holding pieces, has ended), the freed memory is
// returned to the system from a thread of its own: the allocator keeps freed
// small blocks otherwise, and the process would stay at its peak.
#pragma once

#include <cstddef>
#include <string_view>

namespace web {

// 256 MiB: room for the largest single request the default settings allow
// (a 64 MiB body and its copy, or a multipart body and its parts) with some
// to spare, and small beside the memory of any machine serving the Internet.
inline constexpr std::size_t kDefaultRequestMemoryBudget = std::size_t{256} << 20;

// What a 503 for want of request memory asks the client to wait, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "5";

// The limit; set once at start-up, before serving.
void SetRequestMemoryBudget(std::size_t bytes);
std::size_t RequestMemoryBudget();
// Bytes held by requests in progress now.
std::size_t RequestMemoryInUse();
// How many times freed memory was returned to the system.
std::size_t MemoryTrims();

// One request's share of the budget. Not thread-safe itself (a request is
// served by one task at a time); the budget it draws from is.
class MemoryShare {
public:
    MemoryShare() = default;
    ~MemoryShare() { Release(); }
    MemoryShare(const MemoryShare&) = delete;
    MemoryShare& operator=(const MemoryShare&) = delete;
    MemoryShare(MemoryShare&& other) noexcept : held_(other.held_) { other.held_ = 0; }
    MemoryShare& operator=(MemoryShare&& other) noexcept {
        if (this != &other) {
            Release();
            held_ = other.held_;
            other.held_ = 0;
        }
        return *this;
    }

    // Takes `bytes` more from the budget; false, taking nothing, when that
    // would pass the limit.
    bool Grow(std::size_t bytes);
    // Grows the share to at least `total` bytes.
    bool GrowTo(std::size_t total) { return total <= held_ || Grow(total - held_); }
    // Gives back everything this share holds.
    void Release();
    std::size_t held() const { return held_; }

private:
    std::size_t held_ = 0;
};

}  // namespace web

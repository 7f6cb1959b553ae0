// The per-request context: the incoming request, the response writer, the
// input object and the output object. Contexts come from a pool and are reset
// when their request ends; one context belongs to one request at a time,
// so nothing here needs a lock. Strings and vectors keep their capacity across
// resets so a warmed-up context allocates nothing for an ordinary request.
// No Boost.Beast types here: the HTTP server translates at its boundary.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http/memory_budget.hpp"

namespace web {

class ConnectionTaker;  // web/http/handler.hpp

// Replaces the text's bytes with `from`, keeping its capacity. Cheaper than
// assign, which must allow for `from` lying inside the text itself; for
// copies from elsewhere only (pooled request and answer strings).
inline void CopyInto(std::string& text, std::string_view from) {
    text.clear();
    text.append(from.data(), from.size());
}

struct Field {
    std::string name;
    std::string value;
};

// The request as the HTTP server read it.
struct Request {
    std::string method;       // as received, byte for byte
    std::string target;       // request URI as received (origin-form, or absolute-form)
    std::string path;         // percent-decoded URL path
    std::string raw_path;     // URL path before decoding (what a Location must echo)
    std::string raw_query;    // text after "?", without it; empty when none
    bool has_query = false;   // a "?" was present
    int version = 11;         // 10 or 11
    std::vector<Field> headers;  // in arrival order; only the first `header_count` are live
    std::size_t header_count = 0;
    std::string body;         // at most the server's body cap; see body_truncated
    bool body_truncated = false;  // the body was longer than the cap; the rest was read and discarded
    std::string host;         // authority of an absolute-form target, else the Host header
    std::string remote_addr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
    // The id the request is followed by in the logs (web/request_id.hpp);
    // empty while ids are off.
    std::string request_id;
    MemoryShare memory;       // the request budget held for the body and its copies

    // First value of the header, name matched without regard to case; "" when absent.
    std::string_view Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
    std::string_view Protocol() const { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }

    void Reset();
};

// Wraps the response under construction. The first written status wins. The
// whole answer is kept here until dispatch ends, so headers may still be
// changed after the status is written; the HTTP server frames and sends it.
class ResponseWriter {
public:
    void WriteStatus(int code);
    // Sends status 200 first (implicitly) when no status was written.
    void Write(std::string_view bytes);
    // Replace every earlier value of the header; Add keeps earlier values.
    void SetHeader(std::string_view name, std::string_view value);
    void AddHeader(std::string_view name, std::string_view value);
    void DelHeader(std::string_view name);
    std::string_view Header(std::string_view name) const;  // first value, case-insensitive
    // Body bytes shared with a cache (static files): sent after `body`.
    void SetSharedBody(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t length);
    void MarkStarted() { started_ = true; }

    bool started() const { return started_; }
    int status() const { return status_; }  // 0 when nothing was written
    const std::vector<Field>& headers() const { return headers_; }
    std::size_t header_count() const { return header_count_; }
    std::string& body() { return body_; }
    const std::string& body() const { return body_; }
    std::string_view shared_body() const;

    void Reset();

private:
    bool started_ = false;
    int status_ = 0;
    std::vector<Field> headers_;  // only the first header_count_ are live
    std::size_t header_count_ = 0;
    std::string body_;
    std::shared_ptr<const std::string> shared_;
    std::size_t shared_offset_ = 0;
    std::size_t shared_length_ = 0;
};

using FormValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Blocks of one size kept per thread for reuse (RecyclingAllocator's store).
// Take returns nullptr when none is kept; Keep returns false when the block
// must be freed instead (enough kept, another size, or the thread is ending).
void* TakeRecycledBlock(std::size_t size);
bool KeepRecycledBlock(void* block, std::size_t size) noexcept;

// Memory for single objects of one type, recycled per thread. A request
// context's data map is emptied at every reset, so the entries every request
// makes (the envelope's, at least) would otherwise cost an allocation each
// time. Contexts are pooled per thread too, so a block nearly always returns
// to the thread that took it.
template <class T>
class RecyclingAllocator {
public:
    using value_type = T;

    RecyclingAllocator() = default;
    template <class U>
    RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1) {
            if (void* block = TakeRecycledBlock(sizeof(T))) return static_cast<T*>(block);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n == 1 && KeepRecycledBlock(p, sizeof(T))) return;
        ::operator delete(p);
    }

    template <class U>
    bool operator==(const RecyclingAllocator<U>&) const noexcept { return true; }
};

using DataMap = std::map<std::string, std::any, std::less<>,
                         RecyclingAllocator<std::pair<const std::string, std::any>>>;

struct Input {
    std::vector<std::pair<std::string, std::string>> params;  // route parameters, names begin with ":"
    std::optional<DataMap> data;  // created by controller init
    std::string copied_body;
    bool form_built = false;  // merged form built at most once per request
    bool multipart_parsed = false;
    FormValues form;          // merged form, keys in first-seen order
    std::vector<std::string> temp_files;  // removed when the request ends

    std::string_view Param(std::string_view name) const;
    void Reset();
};

struct Output {
    int pending_status = 0;
    bool enable_gzip = false;
    bool compact_json = false;  // JSON answers without indentation (run mode "prod")
    // What the request is counted under in the request figures; texts that
    // live as long as the process (an accepted method, a route pattern).
    std::string_view metric_method = "other";
    std::string_view metric_route = "none";
    // Set by a handler that keeps the connection (HandlerEnd::kHandOver).
    // Shared only so that this header needs no socket type; one owner.
    std::shared_ptr<ConnectionTaker> hand_over;
    // Nanoseconds the request waited for the store's commands, summed; -1
    // while it waited for none (web/upstream_wait.hpp; kept only while the
    // combined request record is written).
    std::int64_t upstream_wait_ns = -1;
    void Reset() {
        pending_status = 0;
        upstream_wait_ns = -1;
        hand_over.reset();
        enable_gzip = false;
        compact_json = false;
        metric_method = "other";
        metric_route = "none";
    }
};

struct Context {
    Request request;
    ResponseWriter response;
    Input input;
    Output output;

    void Reset();  // clears request state but keeps capacity
};

// The pool of request contexts. A lease hands its context back to the pool
// when it ends, whatever ended it. Taking and returning are safe from any
// thread (free lists are per thread, so neither takes a lock).
class ContextLease {
public:
    ContextLease();  // takes a reset context from the pool (or a new one)
    ~ContextLease();
    ContextLease(const ContextLease&) = delete;
    ContextLease& operator=(const ContextLease&) = delete;
    ContextLease(ContextLease&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
    ContextLease& operator=(ContextLease&&) = delete;

    Context& operator*() const { return *ctx_; }
    Context* operator->() const { return ctx_; }

private:
    Context* ctx_;
};

}  // namespace web

#include "web/context.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

#include "base/text.hpp"

namespace web {

namespace {

// A context keeps the capacity of its strings between requests; one that grew
// for an unusually large answer gives that memory back instead of keeping it
// for the rest of the process.
constexpr std::size_t kKeptBodyCapacity = 256 * 1024;
// What a client sent (a body, its copy) drew on the request memory budget,
// which it gave back when the request ended; an idle context keeps no more of
// it than an ordinary request needs, or the pooled contexts of every thread
// would hold what thousands of clients sent long after they left.
constexpr std::size_t kKeptRequestBodyCapacity = 4 * 1024;
// Contexts beyond this many idle ones per thread are freed on return.
constexpr std::size_t kIdlePerThread = 512;

// A request may bring up to 64 KiB of header block, as one long line or as
// thousands of tiny fields; its context keeps no more than an ordinary
// request needs, in all its fields together.
constexpr std::size_t kKeptTextCapacity = 4 * 1024;
constexpr std::size_t kKeptHeaderSlots = 64;
constexpr std::size_t kKeptHeaderCapacity = 8 * 1024;

void clearBounded(std::string& text, std::size_t kept = kKeptBodyCapacity) {
    if (text.capacity() > kept) {
        std::string().swap(text);
    } else {
        text.clear();
    }
}

// The live slots of a field list keep their strings for the next request,
// within bounds; slots beyond the first few go.
void clearFields(std::vector<Field>& fields, std::size_t live) {
    if (fields.size() > kKeptHeaderSlots) {
        fields.resize(kKeptHeaderSlots);
        fields.shrink_to_fit();
    }
    const std::size_t used = live < fields.size() ? live : fields.size();
    std::size_t room = kKeptHeaderCapacity;
    const auto clearWithin = [&room](std::string& text) {
        if (text.capacity() > room) {
            std::string().swap(text);
        } else {
            room -= text.capacity();
            text.clear();
        }
    };
    for (std::size_t i = 0; i < used; ++i) {
        clearWithin(fields[i].name);
        clearWithin(fields[i].value);
    }
}

// Writes into the slot at `count` (reusing its strings) or appends one.
void appendField(std::vector<Field>& fields, std::size_t& count, std::string_view name, std::string_view value) {
    if (count < fields.size()) {
        CopyInto(fields[count].name, name);
        CopyInto(fields[count].value, value);
    } else {
        fields.push_back(Field{std::string(name), std::string(value)});
    }
    ++count;
}

// Idle contexts of this thread. A context taken on one thread may come back
// on another (a request's task can resume anywhere), which only moves it
// between lists.
struct FreeList {
    std::vector<Context*> idle;
    FreeList() = default;
    FreeList(const FreeList&) = delete;
    FreeList& operator=(const FreeList&) = delete;
    ~FreeList() {
        for (Context* ctx : idle) delete ctx;
    }
};

FreeList& freeList() {
    thread_local FreeList list;
    return list;
}

// The recycled data-map entries of this thread. Trivially destructible, so
// it stays usable to the thread's very end: contexts freed at thread exit
// give their entries back after the keeper below has gone.
struct RecycledBlocks {
    void* head = nullptr;  // each kept block holds the next one's address
    std::size_t count = 0;
    std::size_t size = 0;  // of every kept block
    bool open = false;     // a keeper frees what is kept when the thread ends
    bool closed = false;   // the keeper has gone: blocks are freed, not kept
};
constinit thread_local RecycledBlocks t_recycled;
constexpr std::size_t kRecycledPerThread = 8;

struct RecycledKeeper {
    RecycledKeeper() { t_recycled.open = true; }
    RecycledKeeper(const RecycledKeeper&) = delete;
    RecycledKeeper& operator=(const RecycledKeeper&) = delete;
    ~RecycledKeeper() {
        while (t_recycled.head != nullptr) {
            void* block = t_recycled.head;
            t_recycled.head = *static_cast<void**>(block);
            ::operator delete(block);
        }
        t_recycled.count = 0;
        t_recycled.closed = true;
    }
};

}  // namespace

void* TakeRecycledBlock(std::size_t size) {
    thread_local RecycledKeeper keeper;  // made with the first block this thread takes
    RecycledBlocks& kept = t_recycled;
    if (kept.head == nullptr || kept.size != size) return nullptr;
    void* block = kept.head;
    kept.head = *static_cast<void**>(block);
    --kept.count;
    return block;
}

bool KeepRecycledBlock(void* block, std::size_t size) noexcept {
    RecycledBlocks& kept = t_recycled;
    if (!kept.open || kept.closed || kept.count >= kRecycledPerThread || size < sizeof(void*)) return false;
    if (kept.count == 0) kept.size = size;
    if (size != kept.size) return false;
    *static_cast<void**>(block) = kept.head;
    kept.head = block;
    ++kept.count;
    return true;
}

std::string_view Request::Header(std::string_view name) const {
    for (std::size_t i = 0; i < header_count; ++i) {
        if (base::EqualsIgnoreCase(headers[i].name, name)) return headers[i].value;
    }
    return {};
}

bool Request::HasHeader(std::string_view name) const {
    for (std::size_t i = 0; i < header_count; ++i) {
        if (base::EqualsIgnoreCase(headers[i].name, name)) return true;
    }
    return false;
}

void Request::Reset() {
    clearBounded(method, kKeptTextCapacity);
    clearBounded(target, kKeptTextCapacity);
    clearBounded(path, kKeptTextCapacity);
    clearBounded(raw_path, kKeptTextCapacity);
    clearBounded(raw_query, kKeptTextCapacity);
    has_query = false;
    version = 11;
    clearFields(headers, header_count);
    header_count = 0;
    clearBounded(body, kKeptRequestBodyCapacity);
    body_truncated = false;
    clearBounded(host, kKeptTextCapacity);
    remote_addr.clear();
    request_id.clear();
    memory.Release();
}

void ResponseWriter::WriteStatus(int code) {
    if (status_ > 0) return;
    status_ = code;
    started_ = true;
}

void ResponseWriter::Write(std::string_view bytes) {
    // Body bytes fix the status: without an earlier one it is 200, and any
    // status written later is ignored like every second status.
    if (status_ == 0) status_ = 200;
    started_ = true;
    body_.append(bytes);
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
    std::size_t i = 0;
    while (i < header_count_ && !base::EqualsIgnoreCase(headers_[i].name, name)) ++i;
    if (i == header_count_) {
        appendField(headers_, header_count_, name, value);
        return;
    }
    CopyInto(headers_[i].value, value);
    // Later values of the same header go: SetHeader leaves exactly one.
    for (std::size_t j = header_count_; j-- > i + 1;) {
        if (base::EqualsIgnoreCase(headers_[j].name, name)) {
            std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(j),
                        headers_.begin() + static_cast<std::ptrdiff_t>(j + 1),
                        headers_.begin() + static_cast<std::ptrdiff_t>(header_count_));
            --header_count_;
        }
    }
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
    appendField(headers_, header_count_, name, value);
}

void ResponseWriter::DelHeader(std::string_view name) {
    for (std::size_t j = header_count_; j-- > 0;) {
        if (base::EqualsIgnoreCase(headers_[j].name, name)) {
            // Rotating keeps every string (and its capacity) in the vector.
            std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(j),
                        headers_.begin() + static_cast<std::ptrdiff_t>(j + 1),
                        headers_.begin() + static_cast<std::ptrdiff_t>(header_count_));
            --header_count_;
        }
    }
}

std::string_view ResponseWriter::Header(std::string_view name) const {
    for (std::size_t i = 0; i < header_count_; ++i) {
        if (base::EqualsIgnoreCase(headers_[i].name, name)) return headers_[i].value;
    }
    return {};
}

void ResponseWriter::SetSharedBody(std::shared_ptr<const std::string> bytes, std::size_t offset, std::size_t length) {
    if (status_ == 0) status_ = 200;
    started_ = true;
    if (bytes == nullptr || offset > bytes->size()) {
        offset = 0;
        length = 0;
    } else {
        length = std::min(length, bytes->size() - offset);
    }
    shared_ = std::move(bytes);
    shared_offset_ = offset;
    shared_length_ = length;
}

std::string_view ResponseWriter::shared_body() const {
    if (shared_ == nullptr) return {};
    return std::string_view(*shared_).substr(shared_offset_, shared_length_);
}

void ResponseWriter::Reset() {
    started_ = false;
    status_ = 0;
    header_count_ = 0;
    clearBounded(body_);
    shared_.reset();
    shared_offset_ = 0;
    shared_length_ = 0;
}

std::string_view Input::Param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name) return value;
    }
    return {};
}

void Input::Reset() {
    params.clear();
    data.reset();
    clearBounded(copied_body, kKeptRequestBodyCapacity);
    form_built = false;
    multipart_parsed = false;
    form.clear();
    temp_files.clear();
}

void Context::Reset() {
    request.Reset();
    response.Reset();
    input.Reset();
    output.Reset();
}

ContextLease::ContextLease() {
    FreeList& list = freeList();
    if (list.idle.empty()) {
        ctx_ = new Context();
    } else {
        ctx_ = list.idle.back();
        list.idle.pop_back();
    }
}

// Reset when the request ends, not when the next one begins: an idle context
// then holds neither a large body nor its share of the request budget.
ContextLease::~ContextLease() {
    if (ctx_ == nullptr) return;
    FreeList& list = freeList();
    if (list.idle.size() < kIdlePerThread) {
        ctx_->Reset();
        list.idle.push_back(ctx_);
    } else {
        delete ctx_;
    }
}

}  // namespace web

// Call stacks for failure reports. In a program linked with the throw hook
// (web/throw_hook.cpp), every C++ throw records the return addresses of its
// stack into a per-thread slot, so that failure recovery can report where a
// failure was raised rather than where it was caught; elsewhere the catch
// site's stack stands in. Resolving addresses to "file:line" runs addr2line
// and is meant for the failure path only.
#pragma once

#include <cstddef>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace web {

struct StackTrace {
    static constexpr std::size_t kMaxFrames = 64;
    void* frames[kMaxFrames] = {};
    std::size_t count = 0;
};

// Called by the throw hook before unwinding starts: records the stack of the
// throw, without its own frame and the hook's, into this thread's slot.
// Allocates nothing.
void RecordThrow(void* object, std::type_info* type);

// The stack of the most recent throw on this thread of an object at `object`
// (its most-derived address) or, when `object` is null, of type `type`.
// Returns false when the last recorded throw does not match.
bool LastThrowStack(const void* object, const std::type_info* type, StackTrace& out);

// The caller's own stack, without this function's frame and `skip` more.
void CaptureStack(StackTrace& out, std::size_t skip);

// "file:line" for each frame that has source information, innermost first.
// Blocks while addr2line runs.
std::vector<std::string> ResolveStack(const StackTrace& stack);

// ResolveStack on the process's one symbolising thread, so that the I/O
// thread that awaits it goes on serving its other connections meanwhile; the
// caller resumes on its own executor. At most kMaxStacksAside wait there at
// once; past that a stack is reported without lines rather than queued.
inline constexpr int kMaxStacksAside = 8;
boost::asio::awaitable<std::vector<std::string>> ResolveStackAside(const StackTrace& stack);

}  // namespace web

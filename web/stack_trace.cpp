/*
 * Remembers the stack of the latest throw on each thread and turns return addresses into source
 * lines with addr2line. RecordThrow fills a thread-local slot that LastThrowStack later matches
 * against an object or type, so the lookup has to run on the throwing thread before another throw
 * replaces the record. ResolveStack groups frames by loaded module, runs the tool once per module
 * and restores stack order. ResolveStackAside sends the same work to a one-thread pool, and a
 * shared atomic counter limits how many callers it admits.
 */
#include "web/stack_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

extern "C" char** environ;

namespace web {

namespace {

// Plain data only, so the per-thread slot needs no constructor and the throw
// path stays free of allocation.
struct ThrowRecord {
    const void* object;
    const std::type_info* type;
    StackTrace stack;
};

// Zero-initialised, so its count of 0 tells LastThrowStack that nothing was recorded on this
// thread.
thread_local ThrowRecord t_last_throw;

}  // namespace

// Kept out of line so the two frames to skip are always there.
[[gnu::noinline]] void RecordThrow(void* object, std::type_info* type) {
    // Two entries more than are kept, to make up for the two dropped below: a stack 100 deep fills
    // all 66, and entries 2 to 65 become the 64 stored frames.
    void* frames[StackTrace::kMaxFrames + 2];
    const int n = ::backtrace(frames, static_cast<int>(StackTrace::kMaxFrames + 2));
    ThrowRecord& record = t_last_throw;
    record.object = object;
    record.type = type;
    record.stack.count = 0;
    // frames[0] is this function, frames[1] the throw wrapper.
    for (int i = 2; i < n; ++i) record.stack.frames[record.stack.count++] = frames[i];
}

namespace {

// One loaded file and the stack frames that fall inside it. Entry k of `frames` and entry k of
// `addresses` describe the same frame, and line k of addr2line's output answers both.
struct Module {
    std::string path;
    std::uintptr_t base = 0;
    bool relative = true;  // position-independent: addr2line wants offsets from the load address
    std::vector<std::size_t> frames;  // indexes into the stack
    std::vector<std::uintptr_t> addresses;
};

// The program's own file; "/proc/self/exe" would name addr2line in the child.
std::string mainProgramPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    // readlink writes no terminator, so the length comes from its return value. An empty result
    // makes ResolveStack leave the module out.
    return std::string(path, static_cast<std::size_t>(n));
}

// Looks up its own address to find the load base of the module holding this code. The 0 returned
// on failure equals no frame's base, because ResolveStack skips null bases.
std::uintptr_t mainProgramBase() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&mainProgramBase), &info) == 0) return 0;
    return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

// Runs addr2line once for all addresses of one module; one output line per address.
std::vector<std::string> runAddr2line(const Module& module) {
    std::vector<std::string> lines;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy made on its standard
    // output survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return lines;

    std::vector<std::string> args = {"addr2line", "-e", module.path};
    for (const std::uintptr_t address : module.addresses) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(address));
        args.emplace_back(hex);
    }
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn has
    // returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
    // The parent's write end is closed right after this. While it stayed open, the read loop would
    // never see end of file and would block for good.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return lines;
    }

    std::string text;
    char chunk[4096];
    // Reads to the end before waiting for the child: waiting first could hang both sides once the
    // output filled the pipe.
    for (;;) {
        const ssize_t n = ::read(out[0], chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(out[0]);
    // Reaps the child so that no zombie remains. The exit status is not examined; whatever was
    // printed is used.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    // Empty lines are kept, since a line's position ties it to its address. A last line without a
    // newline still counts.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

// "file:line" without addr2line's "(discriminator N)" note; "" when unknown.
std::string cleanLocation(std::string_view line) {
    const std::size_t note = line.find(" (");
    if (note != std::string_view::npos) line = line.substr(0, note);
    if (line.empty() || line.starts_with("??")) return {};
    const std::size_t colon = line.rfind(':');
    // The last colon is the one that matters, as the path may contain others. "a.cpp:12
    // (discriminator 3)" ends as "a.cpp:12", while "a.cpp:0" and "a.cpp:?" give "".
    if (colon == std::string_view::npos || colon + 1 == line.size()) return {};
    const std::string_view number = line.substr(colon + 1);
    if (number == "0" || number == "?") return {};
    return std::string(line);
}

}  // namespace

bool LastThrowStack(const void* object, const std::type_info* type, StackTrace& out) {
    const ThrowRecord& record = t_last_throw;
    if (record.stack.count == 0) return false;
    // With an object only the addresses are compared and the type is ignored. Without one the
    // type_info values are compared, not their pointers, and a null type on either side matches
    // nothing.
    if (object != nullptr ? record.object != object : (type == nullptr || record.type == nullptr || *record.type != *type)) {
        return false;
    }
    out = record.stack;
    return true;
}

[[gnu::noinline]] void CaptureStack(StackTrace& out, std::size_t skip) {
    void* frames[StackTrace::kMaxFrames + 8];
    const int n = ::backtrace(frames, static_cast<int>(StackTrace::kMaxFrames + 8));
    out.count = 0;
    // Entry 0 is this function, hence the 1. The eight spare entries let `skip` go up to 7 and
    // still leave 64 frames; a `skip` beyond the stack's depth gives an empty stack.
    for (std::size_t i = 1 + skip; i < static_cast<std::size_t>(n) && out.count < StackTrace::kMaxFrames; ++i) {
        out.frames[out.count++] = frames[i];
    }
}

namespace {

// Made on the first failure and never destroyed: a failure may be reported
// while the process ends.
boost::asio::thread_pool& symboliser() {
    static auto* const pool = new boost::asio::thread_pool(1);
    return *pool;
}

// Places taken by ResolveStackAside calls across all threads.
std::atomic<int> g_aside{0};

// Runs ResolveStack on the symbolising thread and completes on the waiting
// side's own executor. A hand-made operation rather than co_spawn: g++ 12
// misreads co_spawn's frame allocation in optimised builds (a false
// -Wmismatched-new-delete).
template <class CompletionToken>
auto asyncResolve(const StackTrace& stack, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(std::vector<std::string>)>(
        [](auto handler, StackTrace copy) {
            // Keeps the waiting side's executor in work; otherwise an I/O context with nothing
            // else to do could finish running before the answer is posted.
            auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
            boost::asio::post(symboliser(), [handler = std::move(handler), home = std::move(home), copy]() mutable {
                std::vector<std::string> lines = ResolveStack(copy);
                const auto executor = home.get_executor();
                // Posted back rather than called here, so that the waiting coroutine does not
                // resume on the symbolising thread.
                boost::asio::post(executor, [handler = std::move(handler), lines = std::move(lines)]() mutable {
                    std::move(handler)(std::move(lines));
                });
                // Released only after the post, which by then counts as pending work itself.
                home.reset();
            });
        },
        token, stack);
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> ResolveStackAside(const StackTrace& stack) {
    // Adding before testing keeps two callers from both taking the last place. Old values 0 to 7
    // are admitted; a caller that sees 8 undoes its add and returns no lines.
    if (g_aside.fetch_add(1, std::memory_order_acq_rel) >= kMaxStacksAside) {
        g_aside.fetch_sub(1, std::memory_order_acq_rel);
        co_return std::vector<std::string>{};
    }
    // Gives the place back on return, on an exception, and when the suspended coroutine is
    // destroyed.
    struct Leave {
        ~Leave() { g_aside.fetch_sub(1, std::memory_order_acq_rel); }
    } const leave;
    co_return co_await asyncResolve(stack, boost::asio::use_awaitable);
}

std::vector<std::string> ResolveStack(const StackTrace& stack) {
    const std::uintptr_t main_base = mainProgramBase();
    std::vector<Module> modules;
    for (std::size_t i = 0; i < stack.count; ++i) {
        // Each frame holds a return address; the call itself is the byte before.
        const auto address = reinterpret_cast<std::uintptr_t>(stack.frames[i]) - 1;
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fbase == nullptr) continue;
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        Module* module = nullptr;
        for (Module& m : modules) {
            if (m.base == base) module = &m;
        }
        if (module == nullptr) {
            Module fresh;
            fresh.base = base;
            // dladdr may name the main program just as it was started, for instance by a relative
            // path, so its path is read from the system instead.
            fresh.path = base == main_base || info.dli_fname == nullptr || info.dli_fname[0] == '\0'
                             ? mainProgramPath()
                             : std::string(info.dli_fname);
            if (fresh.path.empty()) continue;
            // The load base is where the ELF header is mapped. ET_DYN covers shared libraries and
            // position-independent executables.
            const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(info.dli_fbase);
            fresh.relative = header->e_type == ET_DYN;
            modules.push_back(std::move(fresh));
            module = &modules.back();
        }
        module->frames.push_back(i);
        // With base 0x7f0000000000 and return address 0x7f0000001235, addr2line is asked for
        // 0x1234.
        module->addresses.push_back(module->relative ? address - base : address);
    }

    std::vector<std::string> located(stack.count);
    for (const Module& module : modules) {
        const std::vector<std::string> lines = runAddr2line(module);
        for (std::size_t k = 0; k < module.frames.size() && k < lines.size(); ++k) {
            located[module.frames[k]] = cleanLocation(lines[k]);
        }
    }
    std::vector<std::string> result;
    // Unknown frames are dropped, so positions in the result need not equal frame numbers.
    for (std::string& line : located) {
        if (!line.empty()) result.push_back(std::move(line));
    }
    return result;
}

}  // namespace web

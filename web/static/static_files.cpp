#include "web/static/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"
#include "logging/logger.hpp"
#include "settings/framework.hpp"
#include "web/compress.hpp"
#include "web/error_pages.hpp"
#include "web/static/media_registry.hpp"
#include "web/static/media_types.hpp"
#include "web/static/serve_content.hpp"
#include "web/zlib_codec.hpp"

namespace web {
namespace {

constexpr std::string_view kUnreadableBody = "404 page not found\n";
constexpr int kStaticCompressionLevel = 9;
// Contents are held whole in memory, once per coding. A file above this size
// is not served at all (the unreadable-file answer) rather than pinned in
// memory for the life of the process.
constexpr std::uint64_t kMaxFileSize = 64ull << 20;
constexpr int kReadAttempts = 3;

// What identifies one version of a file on disk. Modification time and size
// are what a rewrite changes; the inode catches a file replaced by rename, and
// the change time catches a rewrite that restored the old modification time.
// The times are compared to the nanosecond. What remains undetectable is an
// in-place rewrite to the same size on a file system whose time stamps are
// coarser than the interval between the read and the rewrite (one or two
// seconds on some network and FAT mounts): such a file may be served from
// the older copy until its next change.
struct FileStamp {
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::int64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& status) {
    return FileStamp{static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(status.st_ctim.tv_sec), static_cast<std::int64_t>(status.st_ctim.tv_nsec),
                     static_cast<std::int64_t>(status.st_size),        static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
}

// Closes the descriptor on every path out of the reader.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct FileContent {
    std::string bytes;
    FileStamp stamp;  // of the version the bytes were read from
};

// Reads the whole regular file at `path`. The stamp is taken from the open
// descriptor before reading; when the file changes while it is read, it is
// read again, and after the last attempt the older stamp makes the next
// request read it once more.
base::Result<FileContent> readWholeFile(const std::string& path) {
    FileContent content;
    for (int attempt = 1;; ++attempt) {
        // Non-blocking open: a FIFO swapped in for the file must not hang the thread.
        const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (file.get() < 0) return base::Error{"open " + path + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
        struct stat before {};
        if (::fstat(file.get(), &before) != 0) return base::Error{"stat " + path + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
        if (!S_ISREG(before.st_mode)) return base::Error{"read " + path + ": not a regular file"};
        if (static_cast<std::uint64_t>(before.st_size) > kMaxFileSize) {
            return base::Error{"read " + path + ": file larger than 64 MiB"};
        }
        content.stamp = stampOf(before);
        content.bytes.clear();
        content.bytes.reserve(static_cast<std::size_t>(before.st_size));
        std::array<char, 64 * 1024> chunk{};
        for (;;) {
            const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return base::Error{"read " + path + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
            if (n == 0) break;
            content.bytes.append(chunk.data(), static_cast<std::size_t>(n));
            if (content.bytes.size() > kMaxFileSize) return base::Error{"read " + path + ": file larger than 64 MiB"};
        }
        struct stat after {};
        if (::fstat(file.get(), &after) != 0) return base::Error{"stat " + path + ": " + base::ErrnoText(errno, base::FirstLetter::kAsIs)};
        if (stampOf(after) == content.stamp || attempt == kReadAttempts) return content;
    }
}

struct CacheEntry {
    std::shared_ptr<const std::string> content;  // never changed once stored
    FileStamp stamp;
    Coding coding = Coding::kNone;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// File contents keyed by coding name, ":" and file path. Lookups share the
// lock; a fill takes it exclusively and looks again first, so concurrent
// requests for the same stale file read it once. Entries are replaced when
// stale and never removed.
class ContentCache {
public:
    base::Result<CacheEntry> Get(std::string_view key, const std::string& path, const FileStamp& current,
                                 Coding coding) {
        {
            std::shared_lock lock(mutex_);
            const auto found = entries_.find(key);
            if (found != entries_.end() && found->second.stamp == current) return found->second;
        }
        std::unique_lock lock(mutex_);
        const auto found = entries_.find(key);
        if (found != entries_.end() && found->second.stamp == current) return found->second;

        base::Result<FileContent> read = readWholeFile(path);
        if (!read.ok()) return read.error();
        CacheEntry entry;
        entry.stamp = read.value().stamp;
        entry.coding = coding;
        if (coding == Coding::kNone) {
            entry.content = std::make_shared<const std::string>(std::move(read.value().bytes));
        } else {
            std::string compressed;
            if (!Compress(coding, kStaticCompressionLevel, read.value().bytes, compressed)) {
                return base::Error{std::string(CodingName(coding)) + " " + path + ": compression failed"};
            }
            entry.content = std::make_shared<const std::string>(std::move(compressed));
        }
        if (found != entries_.end()) {
            found->second = entry;
        } else {
            entries_.emplace(std::string(key), entry);
        }
        return entry;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<std::string, CacheEntry, KeyHash, std::equal_to<>> entries_;
};

ContentCache& contentCache() {
    // Created by the start hook; never deleted, as request threads may still
    // hold the lock while the process ends.
    static ContentCache* const cache = new ContentCache();
    return *cache;
}

bool statPath(const std::string& path, struct stat& status) { return ::stat(path.c_str(), &status) == 0; }

bool endsWithIgnoringCase(std::string_view text, std::string_view ending) {
    return !ending.empty() && text.size() >= ending.size() &&
           base::EqualsIgnoreCase(text.substr(text.size() - ending.size()), ending);
}

// A directory of the prefix table as a path to join onto; an empty one means
// the working directory, never the file-system root.
std::string_view directoryBase(const std::string& directory) {
    return directory.empty() ? std::string_view(".") : std::string_view(directory);
}

std::string decimal(std::uint64_t value) {
    std::string text;
    base::AppendDecimal(text, value);
    return text;
}

void appendPercentEncoded(std::string& out, unsigned char c) {
    out += '%';
    out += base::kHexUpper[c >> 4];
    out += base::kHexUpper[c & 0xF];
}

// A file name as a relative link: everything but unreserved characters is
// encoded, so a name with ":" cannot read as a scheme and "?" or "#" cannot
// cut the path short.
void appendLinkEscaped(std::string& out, std::string_view name) {
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            appendPercentEncoded(out, c);
        }
    }
}

// Bytes that must never reach a header value as they are.
void appendHeaderSafe(std::string& out, std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) {
            appendPercentEncoded(out, c);
        } else {
            out += ch;
        }
    }
}

// The answer for a file that exists but cannot be served from memory.
void answerUnreadable(Context& ctx) {
    ResponseWriter& response = ctx.response;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    response.SetHeader("Content-Length", decimal(kUnreadableBody.size()));
    response.WriteStatus(404);
    if (ctx.request.method != "HEAD") response.Write(kUnreadableBody);
}

void warnUnreadable(const std::string& path, const base::Error& error) {
    if (settings::Framework().RunMode == "dev") logging::Warning("Can't compress the file:", path, error.text);
}

void answerListing(Context& ctx, const std::string& directory) {
    struct Item {
        std::string name;
        bool is_directory = false;
    };
    std::vector<Item> items;
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code kind_error;
        // Follows symbolic links, so a link to a directory is listed as one.
        const bool is_directory = it->is_directory(kind_error);
        items.push_back(Item{it->path().filename().string(), is_directory});
    }
    if (error) {
        warnUnreadable(directory, base::Error{"readdir " + directory + ": " + error.message()});
        answerUnreadable(ctx);
        return;
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });

    std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const Item& item : items) {
        page += "<a href=\"";
        appendLinkEscaped(page, item.name);
        if (item.is_directory) page += '/';
        page += "\">";
        base::AppendHtmlEscaped(page, item.name);
        if (item.is_directory) page += '/';
        page += "</a>\n";
    }
    page += "</pre>\n";

    ResponseWriter& response = ctx.response;
    response.SetHeader("Content-Type", "text/html; charset=utf-8");
    response.SetHeader("Content-Length", decimal(page.size()));
    response.WriteStatus(200);
    if (ctx.request.method != "HEAD") response.Write(page);
}

void answerFile(Context& ctx, const std::string& path, const struct stat& status) {
    const settings::FrameworkSettings& framework = settings::Framework();
    Coding coding = Coding::kNone;
    if (framework.EnableGzip) {
        const bool listed = std::any_of(framework.StaticExtensionsToGzip.begin(), framework.StaticExtensionsToGzip.end(),
                                        [&](const std::string& ending) { return endsWithIgnoringCase(path, ending); });
        if (listed) coding = ChooseCodingFor(ctx);
    }

    std::string key(CodingName(coding));
    key += ':';
    key += path;
    base::Result<CacheEntry> entry = contentCache().Get(key, path, stampOf(status), coding);
    if (!entry.ok()) {
        warnUnreadable(path, entry.error());
        answerUnreadable(ctx);
        return;
    }

    ResponseWriter& response = ctx.response;
    const std::string& content = *entry.value().content;
    if (coding != Coding::kNone) {
        response.SetHeader("Content-Encoding", CodingName(coding));
    } else {
        response.SetHeader("Content-Length", decimal(content.size()));
    }
    // A time stamp of zero is what tools leave when they know no time; no
    // Last-Modified is better than one claiming 1970.
    const std::int64_t modified = entry.value().stamp.mtime_sec;
    ServeContent(ctx, path, modified != 0 ? std::optional<std::int64_t>(modified) : std::nullopt,
                 entry.value().content);
}

}  // namespace

void RegisterMediaTypes() {
    LoadMediaTypes(BuiltinMediaTypes());
    (void)contentCache();
}

void CleanPath(std::string_view path, std::string& out) { base::CleanPath(path, true, out); }

std::optional<std::string_view> PathUnderPrefix(std::string_view clean, std::string_view prefix) {
    // "/" itself stays a prefix of one path only: under a prefix means equal to
    // it or going on with "/", and nothing goes on from "/" with another "/".
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    if (!clean.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = clean.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest;
}

std::string DirectoryRedirectLocation(std::string_view raw_path, std::string_view raw_query) {
    std::size_t leading = 0;
    while (leading < raw_path.size() && (raw_path[leading] == '/' || raw_path[leading] == '\\')) ++leading;
    std::string location = "/";
    appendHeaderSafe(location, raw_path.substr(leading));
    if (location.size() > 1) location += '/';
    if (!raw_query.empty()) {
        location += '?';
        appendHeaderSafe(location, raw_query);
    }
    return location;
}

bool ServeStatic(Context& ctx) {
    const Request& request = ctx.request;
    const std::string_view url_path = request.path;
    // No file name holds a NUL; the C file API would cut the name there.
    if (url_path.find('\0') != std::string_view::npos) return false;

    // Reused per thread: the step runs for every GET, most of which are not
    // static, and should not allocate for them.
    thread_local std::string clean;
    CleanPath(url_path, clean);

    const settings::FrameworkSettings& framework = settings::Framework();
    std::string found;
    struct stat status {};
    bool exists = false;
    if (clean == "/favicon.ico" || clean == "/robots.txt") {
        found = clean.substr(1);
        exists = statPath(found, status);
        for (std::size_t i = 0; !exists && i < framework.StaticDir.size(); ++i) {
            found = std::string(directoryBase(framework.StaticDir[i].directory)) + clean;
            exists = statPath(found, status);
        }
    } else {
        for (std::size_t i = 0; !exists && i < framework.StaticDir.size(); ++i) {
            const std::optional<std::string_view> rest = PathUnderPrefix(clean, framework.StaticDir[i].prefix);
            if (!rest) continue;
            found = std::string(directoryBase(framework.StaticDir[i].directory)) + std::string(*rest);
            exists = statPath(found, status);
        }
    }
    if (!exists) return false;

    if (S_ISDIR(status.st_mode)) {
        const bool slash = url_path.ends_with('/');
        if (slash) {
            std::string index = found + "/index.html";
            struct stat index_status {};
            if (statPath(index, index_status) && S_ISREG(index_status.st_mode)) {
                answerFile(ctx, index, index_status);
                return true;
            }
        }
        if (!framework.DirectoryIndex) {
            RaiseError("403", ctx);
        } else if (!slash) {
            ctx.response.SetHeader("Location", DirectoryRedirectLocation(request.raw_path, request.raw_query));
            ctx.response.WriteStatus(302);
        } else {
            answerListing(ctx, found);
        }
        return true;
    }

    answerFile(ctx, found, status);
    return true;
}

}  // namespace web

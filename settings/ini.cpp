#include "settings/ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace settings {

namespace {

struct FileId {
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

// The files being read, outermost first: an include naming one of them would
// never end.
using IncludeChain = std::vector<FileId>;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    for (;;) {
        const auto first = line.find_first_not_of(base::kAsciiSpace);
        if (first == std::string_view::npos) break;
        line.remove_prefix(first);
        const auto end = line.find_first_of(base::kAsciiSpace);
        found.push_back(line.substr(0, end));
        if (end == std::string_view::npos) break;
        line.remove_prefix(end);
    }
    return found;
}

std::string_view trimQuotes(std::string_view text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string includePath(std::string_view name, const std::string& including_path) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    const auto slash = including_path.rfind('/');
    if (slash == std::string::npos) return std::string(name);
    return including_path.substr(0, slash + 1) + std::string(name);
}

// One read: the files open along the include chain, and who is told about lines.
struct Reading {
    IncludeChain chain;
    IniObserver* observer = nullptr;
};

base::Status parseFile(const std::string& path, Reading& reading, Sections& out);

base::Status parseText(std::string_view text, const std::string& path, Reading& reading, Sections& out) {
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    std::string section = "default";
    int number = 0;
    const auto failAt = [&](base::Status status) {
        if (reading.observer != nullptr) reading.observer->OnFailure(IniPlace{path, number});
        return status;
    };
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        const std::string_view line = base::TrimSpace(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = base::LowerAscii(line.substr(1, line.size() - 2));
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            const std::string lowered = base::LowerAscii(line);
            const std::vector<std::string_view> parts = words(lowered);
            if (parts.size() == 2 && parts[0] == "include") {
                // The name was lower-cased with the rest of the line. The
                // included file starts in "default" with a section of its own,
                // so this file's current section stays as it is.
                if (auto status = parseFile(includePath(trimQuotes(parts[1]), path), reading, out); !status.ok()) {
                    return failAt(std::move(status));
                }
                continue;
            }
            return failAt(base::Error{"read the content error: \"" + std::string(line) + "\", should key = val"});
        }
        const std::string_view written_key = base::TrimSpace(line.substr(0, equals));
        const std::string_view written = base::TrimSpace(line.substr(equals + 1));
        std::string_view value = written;
        if (value.starts_with('"')) value = trimQuotes(value);
        std::string& stored = out[section][base::LowerAscii(written_key)];
        stored = ExpandEnv(value);
        if (reading.observer != nullptr) {
            reading.observer->OnValue(IniPlace{path, number}, section, written_key, written, stored);
        }
    }
    return {};
}

constexpr std::size_t kMaxIncludeDepth = 64;
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

base::Status parseFile(const std::string& path, Reading& reading, Sections& out) {
    IncludeChain& chain = reading.chain;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Error{"open " + path + ": " + base::ErrnoText(errno)};
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) return base::Error{"stat " + path + ": " + base::ErrnoText(errno)};
    const FileId id{info.st_dev, info.st_ino};
    for (const FileId& open_file : chain) {
        if (open_file == id) return base::Error{"include cycle: " + path + " includes itself"};
    }
    // Each level of includes costs stack; a chain deeper than any real
    // configuration stops with a message instead of overflowing it.
    if (chain.size() >= kMaxIncludeDepth) {
        return base::Error{"include " + path + ": includes nested deeper than " + std::to_string(kMaxIncludeDepth)};
    }

    // Read in heap-held chunks, and never more than a configuration can
    // plausibly be: a path such as /dev/zero must fail, not eat all memory.
    std::string content;
    constexpr std::size_t kChunk = 16384;
    for (;;) {
        const std::size_t used = content.size();
        if (used > kMaxConfigBytes) return base::Error{"read " + path + ": file too large"};
        content.resize(used + kChunk);
        const ssize_t n = ::read(fd, content.data() + used, kChunk);
        if (n < 0) {
            content.resize(used);
            if (errno == EINTR) continue;
            return base::Error{"read " + path + ": " + base::ErrnoText(errno)};
        }
        content.resize(used + static_cast<std::size_t>(n));
        if (n == 0) break;
    }

    chain.push_back(id);
    base::Status status = parseText(content, path, reading, out);
    chain.pop_back();
    return status;
}

}  // namespace

std::string ExpandEnv(std::string_view value) {
    if (value.size() < 3 || !value.starts_with("${") || !value.ends_with('}')) return std::string(value);
    const std::string_view inner = value.substr(2);
    std::string_view name;
    std::string_view fallback;
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '}') {
            name = inner.substr(0, i);
            break;
        }
        if (inner.compare(i, 2, "||") == 0) {
            name = inner.substr(0, i);
            fallback = inner.substr(i + 2, inner.size() - 1 - (i + 2));
            break;
        }
    }
    const char* set = std::getenv(std::string(name).c_str());
    if (set != nullptr && set[0] != '\0') return set;
    return std::string(fallback);
}

base::Result<Sections> ParseIniFile(const std::string& path, IniObserver* observer) {
    Sections sections;
    Reading reading;
    reading.observer = observer;
    if (auto status = parseFile(path, reading, sections); !status.ok()) return status.error();
    return sections;
}

base::Result<Sections> ParseIniText(std::string_view text, const std::string& path) {
    Sections sections;
    Reading reading;
    // The text stands for the file at `path`: an include that leads back to
    // that file is the same cycle it would be when the file itself is read.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) reading.chain.push_back(FileId{info.st_dev, info.st_ino});
    if (auto status = parseText(text, path, reading, sections); !status.ok()) return status.error();
    return sections;
}

}  // namespace settings

// The INI dialect and the store on arbitrary text. The input is the main
// file's text up to the first NUL byte, then the text of "inc.conf". Both are
// written into a private folder made once per run, next to fixed files (one
// that includes itself, one plain); includes may only name files in that
// folder, so an input naming any other path is passed over. The environment
// holds one fixed variable for "${...}" values.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "settings/framework.hpp"
#include "settings/ini.hpp"
#include "settings/store.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Creates the file or replaces what the last input left in it: O_TRUNC keeps the tail of a longer
// earlier text from showing up in this run. Empty text skips the loop and leaves an empty file.
void writeFile(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzz::Check(fd >= 0, "cannot create a file in the private folder");
    std::size_t done = 0;
    while (done < text.size()) {
        // write() may take fewer bytes than asked, so each turn goes on from `done`. A result of
        // zero or below stops the run, which also keeps the loop from spinning.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        fuzz::Check(n > 0, "cannot write a file in the private folder");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The work is done on the first call; later calls return the same path.
const std::string& folder() {
    static const std::string made = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/quorvane-ini-XXXXXX";
        // mkdtemp() overwrites the X's in place, so from here on `pattern` is the real folder
        // name.
        fuzz::Check(::mkdtemp(pattern.data()) != nullptr, "cannot make the private folder");
        // A copy of its own: `made` is destroyed before this handler runs.
        static const std::string* removed_at_exit = new std::string(pattern);
        // atexit() takes a plain function pointer, so the lambda cannot capture and reaches the
        // path through a static. The error_code overload is used because an exception leaving an
        // exit handler would end in std::terminate.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(*removed_at_exit, ignored);
        });
        writeFile(pattern + "/loop.conf", "[a]\nx = 1\ninclude loop.conf\n");
        writeFile(pattern + "/plain.conf", "appname = fixed\n[prod]\nredisdb = 3\nkey = \"quoted\"\n");
        ::setenv("QUORVANE_FUZZ_VALUE", "from-env", 1);
        return pattern;
    }();
    return made;
}

// Whether every include line of `text` names a file in the private folder:
// a plain name of letters, digits, ".", "_" and "-".
bool includesStayInFolder(std::string_view text) {
    // Goes line by line; one bad name rejects the whole text.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string lowered = base::LowerAscii(base::TrimSpace(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // "include" counts anywhere in the line, not just at its start, and in any letter case,
        // since the line was lower-cased. Lines with "=" are passed over.
        if (lowered.find('=') != std::string::npos || lowered.find("include") == std::string::npos) continue;
        // 7 is the length of "include". A line with nothing after the word names no file and is
        // skipped.
        const std::size_t name_at = lowered.find_first_not_of(base::kAsciiSpace, lowered.find("include") + 7);
        if (name_at == std::string::npos) continue;
        for (const char c : std::string_view(lowered).substr(name_at)) {
            // "/" is not in the set, so "include inc.conf" passes while "include sub/x.conf" is
            // rejected.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
                               c == '"' || base::kAsciiSpace.find(c) != std::string_view::npos;
            if (!plain) return false;
        }
    }
    return true;
}

// Holds the parsed sections and a Store built from them against each other, one key at a time.
void checkStore(const settings::Sections& sections) {
    const settings::Store store(sections);
    for (const auto& [section, keys] : sections) {
        fuzz::Check(base::LowerAscii(section) == section, "section name not lower-cased");
        for (const auto& [key, value] : keys) {
            fuzz::Check(base::LowerAscii(key) == key, "key not lower-cased");
            const std::string got = store.Get(key);
            std::string upper = key;
            for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            fuzz::Check(store.Get(upper) == got, "lookups depend on letter case");
            const std::vector<std::string> list = store.GetList(key);
            std::string joined;
            for (std::size_t i = 0; i < list.size(); ++i) joined += (i == 0 ? "" : ";") + list[i];
            // Joining alone cannot tell an empty list from a list of one empty string, as both
            // give "". The second half settles it: an empty value must give an empty list.
            fuzz::Check(joined == got && list.empty() == got.empty(), "the list is not the value split at ;");
            (void)store.GetInt(key);
            (void)store.GetBool(key);
            // The value Get() should return is worked out for plain keys of the default section
            // alone. A key holding "::" would look like the section::key form used below.
            if (section != "default" || key.empty() || key.find("::") != std::string::npos) continue;
            const auto mode = sections.find("prod");
            // A non-empty value under [prod], the run mode set by the entry point, may win over
            // the default one; an empty value there does not count. contains() comes first because
            // at() throws on a missing key.
            const bool shadowed = mode != sections.end() && mode->second.contains(key) && !mode->second.at(key).empty();
            if (!shadowed) fuzz::Check(got == value, "a default value is not found");
            (void)store.Get(section + "::" + key);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Bytes bytes(data, size);
    const std::string_view main_text = bytes.Until('\0');
    const std::string_view included_text = bytes.rest();
    // Has to come before anything is written or parsed, since parsing follows the includes.
    if (!includesStayInFolder(main_text) || !includesStayInFolder(included_text)) return 0;

    static const bool configured = [] {
        settings::MutableFramework().RunMode = "prod";
        return true;
    }();
    (void)configured;
    // The first call also sets the environment variable, so it must come before the parsing.
    const std::string& dir = folder();
    const std::string main_path = dir + "/main.conf";
    writeFile(main_path, main_text);
    writeFile(dir + "/inc.conf", included_text);

    // Both readings get the same path, so their results can be compared directly, error text
    // included. inc.conf is already on disk for either to include.
    const base::Result<settings::Sections> from_text = settings::ParseIniText(main_text, main_path);
    const base::Result<settings::Sections> from_file = settings::ParseIniFile(main_path);
    fuzz::Check(from_text.ok() == from_file.ok(), "text and file readings disagree");
    if (!from_text.ok()) {
        fuzz::Check(from_text.error().text == from_file.error().text, "text and file readings fail differently");
        return 0;
    }
    fuzz::Check(from_text.value() == from_file.value(), "text and file readings give other sections");
    checkStore(from_text.value());
    // The results are dropped: these calls only have to return. Each value is cut to 128 bytes.
    for (const std::string_view value : {main_text.substr(0, 128), included_text.substr(0, 128)}) {
        (void)settings::ExpandEnv(value);
    }
    return 0;
}

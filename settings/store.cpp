/*
 * Answers configuration lookups from one process-wide, two-level map. A getter prefixes the key
 * with the current run mode, takes the shared lock once and makes both tries, the mode's section
 * and then the key as given, under that one lock, so a replacement cannot fall between them. The
 * fallback overloads and GetList build on the plain getters and take no lock of their own.
 * ReplaceCurrentStore takes the same mutex exclusively.
 */
#include "settings/store.hpp"

#include <array>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "settings/framework.hpp"

namespace settings {

namespace {

// The text goes between the quotes unescaped. An absent key reaches the parsers as empty text and
// so reads `parsing "": invalid syntax`.
base::Error syntaxError(std::string_view text) {
    return base::Error{"parsing \"" + std::string(text) + "\": invalid syntax"};
}

// Compared byte for byte: a casing outside the table, such as "tRUE" or "oN", is a syntax error.
constexpr std::array<std::string_view, 14> kTrueWords = {
    "1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "Y", "y", "ON", "on", "On"};
constexpr std::array<std::string_view, 14> kFalseWords = {
    "0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "N", "n", "OFF", "off", "Off"};

// Built on first use and never deleted: references to it are held for the
// life of the process, and no destructor may race threads still reading it.
Store& currentStore() {
    static Store* const store = new Store();
    return *store;
}

}  // namespace

base::Result<std::int64_t> ParseInt(std::string_view text) {
    std::string_view digits = text;
    // Only one sign is dropped, so "+-5" leaves "-5" and is refused by the digit loop.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Refuses "", "+" and "-". From here on text has a first character, which text.front() below
    // needs.
    if (digits.empty()) return syntaxError(text);
    for (char c : digits) {
        if (c < '0' || c > '9') return syntaxError(text);
    }
    // from_chars takes a leading "-" but not "+", so hand it the digits and
    // keep the minus: that way "-9223372036854775808" still fits.
    const std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // "9223372036854775808" ends here, one past the largest signed 64-bit value.
    if (ec == std::errc::result_out_of_range) {
        return base::Error{"parsing \"" + std::string(text) + "\": value out of range"};
    }
    if (ec != std::errc() || end != number.data() + number.size()) return syntaxError(text);
    return value;
}

base::Result<bool> ParseBool(std::string_view text) {
    for (std::string_view word : kTrueWords) {
        if (text == word) return true;
    }
    for (std::string_view word : kFalseWords) {
        if (text == word) return false;
    }
    return syntaxError(text);
}

Store::Store(Sections sections) : sections_(std::move(sections)) {}

// The caller must hold mutex_, shared or exclusive, and keep it while using the result: the
// pointer leads into sections_, whose strings a replacement frees.
const std::string* Store::findLocked(std::string_view key) const {
    if (key.empty()) return nullptr;
    // section and name may be views into this string, so it has to live until both finds are done.
    const std::string lowered = base::LowerAscii(key);
    std::string_view section = "default";
    std::string_view name = lowered;
    // "Prod::HTTPPort" has become "prod::httpport" here and splits into section "prod" and name
    // "httpport".
    if (const auto split = name.find("::"); split != std::string_view::npos) {
        section = name.substr(0, split);
        name = name.substr(split + 2);
        // Parts after a second "::" are ignored.
        if (const auto next = name.find("::"); next != std::string_view::npos) name = name.substr(0, next);
    }
    // A line starting with "=" stores a value under the empty key; no lookup reaches it.
    if (name.empty()) return nullptr;
    const auto found_section = sections_.find(section);
    if (found_section == sections_.end()) return nullptr;
    const auto found = found_section->second.find(name);
    return found == found_section->second.end() ? nullptr : &found->second;
}

std::string Store::Get(std::string_view key) const {
    if (key.empty()) return {};
    const std::string mode_key = Framework().RunMode + "::" + std::string(key);
    std::shared_lock lock(mutex_);
    // An empty value in the mode's section does not hide the default one: an empty "port" there
    // and "80" in default give "80".
    if (const std::string* value = findLocked(mode_key); value != nullptr && !value->empty()) return *value;
    const std::string* value = findLocked(key);
    return value == nullptr ? std::string() : *value;
}

std::string Store::Get(std::string_view key, std::string_view fallback) const {
    std::string value = Get(key);
    if (value.empty()) return std::string(fallback);
    return value;
}

std::vector<std::string> Store::GetList(std::string_view key) const {
    const std::string value = Get(key);
    std::vector<std::string> items;
    if (value.empty()) return items;
    std::string_view rest = value;
    for (;;) {
        const auto split = rest.find(';');
        // Pieces are neither trimmed nor dropped when empty: "a;;b;" gives "a", "", "b" and "". At
        // the last piece split is npos, and substr then takes the whole rest.
        items.emplace_back(rest.substr(0, split));
        if (split == std::string_view::npos) break;
        rest.remove_prefix(split + 1);
    }
    return items;
}

// A value in the run-mode section that does not convert counts as absent,
// like an empty one; the default section's value (or "") decides the error.
template <class T, class Parse>
base::Result<T> Store::typedLookup(std::string_view key, Parse parse) const {
    if (key.empty()) return parse(std::string_view());
    const std::string mode_key = Framework().RunMode + "::" + std::string(key);
    std::shared_lock lock(mutex_);
    if (const std::string* value = findLocked(mode_key); value != nullptr) {
        base::Result<T> converted = parse(*value);
        if (converted.ok()) return converted;
    }
    // With "abc" in the mode's section and "80" in default, GetInt gives 80. With no default value
    // the error quotes empty text, not "abc".
    const std::string* value = findLocked(key);
    return parse(value == nullptr ? std::string_view() : std::string_view(*value));
}

base::Result<std::int64_t> Store::GetInt(std::string_view key) const {
    return typedLookup<std::int64_t>(key, ParseInt);
}

// The fallback covers a missing, empty, malformed or out-of-range value alike.
std::int64_t Store::GetInt(std::string_view key, std::int64_t fallback) const {
    const auto value = GetInt(key);
    return value.ok() ? value.value() : fallback;
}

base::Result<bool> Store::GetBool(std::string_view key) const {
    return typedLookup<bool>(key, ParseBool);
}

bool Store::GetBool(std::string_view key, bool fallback) const {
    const auto value = GetBool(key);
    return value.ok() ? value.value() : fallback;
}

const Store& CurrentStore() { return currentStore(); }

void ReplaceCurrentStore(Sections sections) {
    Store& store = currentStore();
    // Waits for running lookups to finish, so no pointer from findLocked is still in use when the
    // old strings go.
    std::unique_lock lock(store.mutex_);
    store.sections_ = std::move(sections);
}

}  // namespace settings

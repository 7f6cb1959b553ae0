#include "middlewares/input_adapter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text.hpp"
#include "web/context.hpp"
#include "web/form.hpp"

namespace middlewares {
namespace {

// List binding never honours an index above the larger of this and the number
// of values in the merged form: a list's length must be paid for by the
// request, so a single "ids[1000000000000]" cannot demand a huge allocation,
// while small gaps such as "ids[2]=c" still bind as written.
constexpr std::size_t kFreeIndexLimit = 1024;

std::string firstValue(const web::FormValues& form, std::string_view key) {
    const std::vector<std::string>* values = web::FindFormValues(form, key);
    return values != nullptr && !values->empty() ? values->front() : std::string();
}

// ":" followed by `key`, compared without building the name.
bool isParamNamed(std::string_view name, std::string_view key) {
    return name.size() == key.size() + 1 && name.front() == ':' && name.substr(1) == key;
}

bool isCookieValueByte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != ';' && c != '\\'; }

bool isCookieSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimCookieSpace(std::string_view text) {
    while (!text.empty() && isCookieSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isCookieSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The value of the first valid cookie piece of one Cookie line named `key`
// (any name when `key` is empty).
bool findCookie(std::string_view line, std::string_view key, std::string_view& found) {
    while (!line.empty()) {
        const std::size_t semi = line.find(';');
        const std::string_view piece = trimCookieSpace(line.substr(0, semi));
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (!base::IsToken(name) || (!key.empty() && name != key)) continue;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        const bool valid = std::all_of(value.begin(), value.end(), [](char c) {
            return isCookieValueByte(static_cast<unsigned char>(c));
        });
        if (!valid) continue;
        found = value;
        return true;
    }
    return false;
}

// An index between brackets: a decimal integer with an optional sign; text
// that is no such integer reads as 0. Magnitudes saturate, which is enough to
// tell a refused index from an accepted one.
struct BracketIndex {
    bool negative = false;
    std::uint64_t magnitude = 0;
};

BracketIndex parseBracketIndex(std::string_view text) {
    BracketIndex index;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return {};
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return {};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        magnitude = magnitude > (UINT64_MAX - digit) / 10 ? UINT64_MAX : magnitude * 10 + digit;
    }
    index.magnitude = magnitude;
    index.negative = negative && magnitude != 0;
    return index;
}

}  // namespace

std::string InputAccessors::GetQuery(std::string_view key) const {
    web::EnsureForm(*ctx_);
    return firstValue(ctx_->input.form, key);
}

std::string InputAccessors::GetForm(std::string_view key) const { return GetQuery(key); }

std::string InputAccessors::GetHeader(std::string_view key) const {
    const web::Request& req = ctx_->request;
    const std::size_t live = std::min(req.header_count, req.headers.size());
    for (std::size_t i = 0; i < live; ++i) {
        if (base::EqualsIgnoreCase(req.headers[i].name, key)) return req.headers[i].value;
    }
    return {};
}

std::string InputAccessors::GetCookie(std::string_view key) const {
    const web::Request& req = ctx_->request;
    const std::size_t live = std::min(req.header_count, req.headers.size());
    for (std::size_t i = 0; i < live; ++i) {
        if (!base::EqualsIgnoreCase(req.headers[i].name, "Cookie")) continue;
        std::string_view found;
        if (findCookie(req.headers[i].value, key, found)) return std::string(found);
    }
    return {};
}

const std::string& InputAccessors::GetBody() const { return ctx_->input.copied_body; }

std::string InputAccessors::GetPath(std::string_view key) const {
    for (const auto& [name, value] : ctx_->input.params) {
        if (!isParamNamed(name, key)) continue;
        if (!value.empty()) return value;
        break;
    }
    web::EnsureForm(*ctx_);
    for (const auto& [name, values] : ctx_->input.form) {
        if (isParamNamed(name, key)) return values.empty() ? std::string() : values.front();
    }
    return {};
}

std::vector<std::string> InputAccessors::GetArray(std::string_view key) const {
    web::EnsureForm(*ctx_);
    const web::FormValues& form = ctx_->input.form;

    std::size_t value_count = 0;
    for (const auto& entry : form) value_count += entry.second.size();
    const std::uint64_t index_limit = std::max(value_count, kFreeIndexLimit);

    struct Positioned {
        std::size_t index;
        const std::string* value;  // nullptr: no such key, the element is ""
    };
    std::vector<Positioned> positioned;
    std::vector<const std::string*> appended;
    std::size_t positions = 0;  // largest index + 1
    // Keys such as "ids[0]x" take the value of "ids[0]"; looked up through an
    // index built on first need so that many such keys stay linear.
    std::unordered_map<std::string_view, const std::vector<std::string>*> by_key;

    // Visiting order: the form's own (first-seen) key order.
    for (const auto& [name, values] : form) {
        if (name.size() <= key.size() || name.compare(0, key.size(), key) != 0 || name[key.size()] != '[') continue;
        const std::size_t open = key.size();
        const std::size_t close = name.find(']', open);
        if (close == std::string::npos || close == open + 1) {
            for (const std::string& value : values) appended.push_back(&value);
            continue;
        }
        const BracketIndex index = parseBracketIndex(std::string_view(name).substr(open + 1, close - open - 1));
        if (index.negative) {
            for (const std::string& value : values) appended.push_back(&value);
            continue;
        }
        if (index.magnitude > index_limit) continue;
        const std::string* value = nullptr;
        if (close + 1 == name.size()) {
            value = values.empty() ? nullptr : &values.front();
        } else {
            if (by_key.empty()) {
                by_key.reserve(form.size());
                for (const auto& entry : form) by_key.emplace(entry.first, &entry.second);
            }
            const auto found = by_key.find(std::string_view(name).substr(0, close + 1));
            if (found != by_key.end() && !found->second->empty()) value = &found->second->front();
        }
        const auto at = static_cast<std::size_t>(index.magnitude);
        positioned.push_back({at, value});
        positions = std::max(positions, at + 1);
    }

    std::vector<std::string> list(positions);
    for (const Positioned& p : positioned) list[p.index] = p.value != nullptr ? *p.value : std::string();
    list.reserve(positions + appended.size());
    for (const std::string* value : appended) list.push_back(*value);
    return list;
}

}  // namespace middlewares

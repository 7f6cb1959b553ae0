#include "web/router.hpp"

#include <bitset>

#include "settings/framework.hpp"

namespace web {

// A leaf names the wildcard parameters of its route; a fixed route has none.
// Only fixed segments can be registered today, so every leaf is fixed and no
// node has a wildcard child, but lookup already consults both in the order
// wildcard routes need, so adding that syntax touches registration only.
struct RouteLeaf {
    std::shared_ptr<const RouteEntry> entry;
    std::vector<std::string> wildcard_names;
};

struct RouteTrees::Node {
    std::string segment;          // empty at the root
    std::vector<Node> children;   // fixed segments, in registration order
    std::unique_ptr<Node> wildcard;
    std::vector<RouteLeaf> leaves;

    Node() = default;
    explicit Node(std::string text) : segment(std::move(text)) {}
    Node(const Node& other)
        : segment(other.segment),
          children(other.children),
          wildcard(other.wildcard ? std::make_unique<Node>(*other.wildcard) : nullptr),
          leaves(other.leaves) {}
    Node& operator=(const Node& other) {
        if (this != &other) *this = Node(other);
        return *this;
    }
    Node(Node&&) noexcept = default;
    Node& operator=(Node&&) noexcept = default;
};

namespace {

using Node = RouteTrees::Node;
using Params = std::vector<std::pair<std::string, std::string>>;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowerCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

std::string upperCopy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperAscii(c);
    return out;
}

// Registered segments are already lower-cased when routing ignores case, so
// folding the request side gives the same result as lower-casing the whole
// path first, without a buffer.
bool segmentEquals(std::string_view request_text, std::string_view registered, bool fold) {
    if (request_text.size() != registered.size()) return false;
    if (!fold) return request_text == registered;
    for (std::size_t i = 0; i < request_text.size(); ++i) {
        if (lowerAscii(request_text[i]) != registered[i]) return false;
    }
    return true;
}

bool endsWith(std::string_view text, std::string_view suffix, bool fold) {
    return text.size() >= suffix.size() && segmentEquals(text.substr(text.size() - suffix.size()), suffix, fold);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The pattern without "/" and spaces at both ends, split at "/". Empty pieces
// (from "a//b") are dropped: lookup skips runs of "/", so a node for an empty
// piece could never be reached.
std::vector<std::string_view> patternSegments(std::string_view pattern) {
    const std::size_t first = pattern.find_first_not_of("/ ");
    if (first == std::string_view::npos) return {};
    pattern = pattern.substr(first, pattern.find_last_not_of("/ ") - first + 1);
    std::vector<std::string_view> segments;
    for (std::string_view piece : split(pattern, '/')) {
        if (!piece.empty()) segments.push_back(piece);
    }
    return segments;
}

bool isFixedSegment(std::string_view segment) {
    return !segment.starts_with('*') && segment.find(':') == std::string_view::npos;
}

void enterIntoTree(Node& root, const std::vector<std::string_view>& segments,
                   const std::shared_ptr<const RouteEntry>& entry) {
    Node* node = &root;
    for (std::string_view segment : segments) {
        Node* next = nullptr;
        for (Node& child : node->children) {
            if (child.segment == segment) {
                next = &child;
                break;
            }
        }
        if (next == nullptr) next = &node->children.emplace_back(std::string(segment));
        node = next;
    }
    node->leaves.push_back(RouteLeaf{entry, {}});
}

void setParam(Params& params, std::string_view name, std::string_view value) {
    for (auto& [key, existing] : params) {
        if (key == name) {
            existing.assign(value);
            return;
        }
    }
    params.emplace_back(name, value);
}

// A leaf matches when its wildcard parameters can take the leftover segments.
// A fixed leaf takes none, so it matches only when nothing is left over.
bool leafMatches(const RouteLeaf& leaf, bool has_wildcard_values) {
    return leaf.wildcard_names.empty() && !has_wildcard_values;
}

const RouteEntry* match(const Node& node, std::string_view rest, bool fold, Params& params) {
    const std::size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) {
        for (const RouteLeaf& leaf : node.leaves) {
            if (leafMatches(leaf, false)) return leaf.entry.get();
        }
        if (node.wildcard) {
            for (const RouteLeaf& leaf : node.wildcard->leaves) {
                if (leafMatches(leaf, false)) return leaf.entry.get();
            }
        }
        return nullptr;
    }
    rest.remove_prefix(start);
    const std::size_t end = rest.find('/');
    const std::string_view segment = rest.substr(0, end);
    const std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);

    for (const Node& child : node.children) {
        if (!segmentEquals(segment, child.segment, fold)) continue;
        if (const RouteEntry* found = match(child, after, fold, params)) return found;
    }

    if (!node.children.empty()) {
        static constexpr std::string_view kExtensions[] = {"json", "xml", "html"};
        for (std::string_view ext : kExtensions) {
            // The dot sits right before the extension; compare it separately
            // to avoid building ".json" and friends.
            if (segment.size() <= ext.size() || segment[segment.size() - ext.size() - 1] != '.' ||
                !endsWith(segment, ext, fold)) {
                continue;
            }
            const std::string_view stem = segment.substr(0, segment.size() - ext.size() - 1);
            for (const Node& child : node.children) {
                if (!segmentEquals(stem, child.segment, fold)) continue;
                if (const RouteEntry* found = match(child, after, fold, params)) {
                    setParam(params, ":ext", ext);
                    return found;
                }
            }
        }
    }

    if (node.wildcard) {
        if (const RouteEntry* found = match(*node.wildcard, after, fold, params)) return found;
    }
    for (const RouteLeaf& leaf : node.leaves) {
        if (leafMatches(leaf, true)) return leaf.entry.get();
    }
    return nullptr;
}

}  // namespace

std::size_t MethodIndex(std::string_view method) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (kMethods[i] == method) return i;
    }
    return kMethodCount;
}

std::string_view RouteEntry::ActionFor(std::string_view method) const {
    for (const auto& [name, action] : methods) {
        if (name == method) return action;
    }
    for (const auto& [name, action] : methods) {
        if (name == "*") return action;
    }
    return {};
}

RouteTrees::RouteTrees(RouteCase mode) : mode_(mode) {}
RouteTrees::RouteTrees(RouteTrees&&) noexcept = default;
RouteTrees& RouteTrees::operator=(RouteTrees&&) noexcept = default;
RouteTrees::~RouteTrees() = default;

RouteTrees::RouteTrees(const RouteTrees& other) : mode_(other.mode_) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (other.trees_[i]) trees_[i] = std::make_unique<Node>(*other.trees_[i]);
    }
}

RouteTrees& RouteTrees::operator=(const RouteTrees& other) {
    if (this != &other) *this = RouteTrees(other);
    return *this;
}

base::Status RouteTrees::Add(std::string_view pattern, const ControllerInfo& controller, std::string_view mapping) {
    return addRoute(pattern, std::string(pattern), controller, mapping);
}

base::Status RouteTrees::addRoute(std::string_view tree_pattern, std::string entry_pattern,
                                  const ControllerInfo& controller, std::string_view mapping) {
    auto entry = std::make_shared<RouteEntry>();
    entry->pattern = std::move(entry_pattern);
    entry->controller = controller;

    if (!mapping.empty()) {
        for (std::string_view item : split(mapping, ';')) {
            const std::vector<std::string_view> halves = split(item, ':');
            if (halves.size() != 2) return base::Error{"method mapping format is invalid"};
            const std::string_view action = halves[1];
            for (std::string_view name : split(halves[0], ',')) {
                std::string upper = upperCopy(name);
                if (upper != "*" && MethodIndex(upper) == kMethodCount) {
                    return base::Error{std::string(item) + " is an invalid method mapping. Method doesn't exist " +
                                       std::string(name)};
                }
                // The controller's own FindAction is the one list of runnable
                // operations: dispatch runs an action through it, so a name it
                // does not know would fail on every request.
                if (controller.prototype == nullptr || controller.prototype->FindAction(action) == nullptr) {
                    return base::Error{std::string("'")
                                           .append(action)
                                           .append("' method doesn't exist in the controller ")
                                           .append(controller.type_name)};
                }
                bool replaced = false;
                for (auto& [method, mapped] : entry->methods) {
                    if (method == upper) {
                        mapped = std::string(action);
                        replaced = true;
                    }
                }
                if (!replaced) entry->methods.emplace_back(std::move(upper), std::string(action));
            }
        }
    }

    const bool case_sensitive = mode_ == RouteCase::kSensitive;
    const std::string lowered = case_sensitive ? std::string() : lowerCopy(tree_pattern);
    const std::vector<std::string_view> segments = patternSegments(case_sensitive ? tree_pattern : lowered);
    for (std::string_view segment : segments) {
        if (!isFixedSegment(segment)) {
            return base::Error{"wildcard and pattern segments are not supported: " + entry->pattern};
        }
    }

    std::bitset<kMethodCount> targets;
    if (entry->methods.empty()) targets.set();
    for (const auto& [method, action] : entry->methods) {
        if (method == "*") {
            targets.set();
        } else {
            targets.set(MethodIndex(method));
        }
    }
    const std::shared_ptr<const RouteEntry> shared = std::move(entry);
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (!targets.test(i)) continue;
        if (!trees_[i]) trees_[i] = std::make_unique<Node>();
        enterIntoTree(*trees_[i], segments, shared);
    }
    return {};
}

void RouteTrees::AddNamespace(const Namespace& ns) {
    const std::vector<std::string_view> prefix = patternSegments(ns.prefix());
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        const std::unique_ptr<Node>& private_root = ns.trees_.trees_[i];
        if (!private_root) continue;
        if (!trees_[i]) trees_[i] = std::make_unique<Node>();
        Node& root = *trees_[i];
        if (prefix.empty()) {
            // A prefix of "/" alone: the routes sit directly under the root.
            for (const Node& child : private_root->children) root.children.push_back(child);
            for (const RouteLeaf& leaf : private_root->leaves) root.leaves.push_back(leaf);
            continue;
        }
        // One node per prefix segment, always appended (never merged), so a
        // second namespace with the same prefix forms a second branch.
        Node branch(*private_root);
        branch.segment = std::string(prefix.back());
        for (std::size_t k = prefix.size() - 1; k-- > 0;) {
            Node outer{std::string(prefix[k])};
            outer.children.push_back(std::move(branch));
            branch = std::move(outer);
        }
        root.children.push_back(std::move(branch));
    }
}

const RouteEntry* RouteTrees::Find(std::string_view method, std::string_view path, Params& params) const {
    const std::size_t index = MethodIndex(method);
    if (index == kMethodCount || !trees_[index]) return nullptr;
    if (!path.starts_with('/')) return nullptr;
    return match(*trees_[index], path, mode_ == RouteCase::kInsensitive, params);
}

bool RouteTrees::HasTree(std::string_view method) const {
    const std::size_t index = MethodIndex(method);
    return index != kMethodCount && trees_[index] != nullptr;
}

Namespace::Namespace(std::string prefix, RouteCase mode) : prefix_(std::move(prefix)), trees_(mode) {}

RouteCase ConfiguredRouteCase() {
    return settings::Framework().RouterCaseSensitive ? RouteCase::kSensitive : RouteCase::kInsensitive;
}

base::Status Namespace::Router(std::string_view pattern, const ControllerInfo& controller, std::string_view mapping) {
    return trees_.addRoute(pattern, prefix_ + std::string(pattern), controller, mapping);
}

RouteTrees& Routes() {
    // Made on first use, during start-up once the configuration is loaded,
    // and read by request tasks until the process ends.
    static RouteTrees* const routes = new RouteTrees(ConfiguredRouteCase());
    return *routes;
}

}  // namespace web

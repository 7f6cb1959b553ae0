// Route trees: one tree per HTTP method, filled during start-up (directly or
// through a path namespace) and read by every request task without a lock once
// serving starts, because nothing writes them afterwards. Lookup walks
// string_view segments of the request path and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "web/controller.hpp"

namespace web {

// The sixteen accepted request methods, compared byte for byte (upper case only).
inline constexpr std::size_t kMethodCount = 16;
inline constexpr std::array<std::string_view, kMethodCount> kMethods = {
    "GET",  "POST", "PUT",  "DELETE",   "PATCH",     "OPTIONS", "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

// Index of `method` in kMethods, or kMethodCount when it is not one of them.
std::size_t MethodIndex(std::string_view method);

// One registered route. Immutable once registered; leaves of several trees
// share it.
struct RouteEntry {
    std::string pattern;  // full path as registered, namespace prefix included
    // Upper-case method name, or "*", to action name, in mapping order.
    std::vector<std::pair<std::string, std::string>> methods;
    ControllerInfo controller;

    // The action mapped to `method`, else the one mapped to "*", else "".
    std::string_view ActionFor(std::string_view method) const;
};

class Namespace;

// How a set of trees compares paths: byte for byte, or with ASCII letters
// folded (patterns are entered lower-cased, and paths are folded on lookup).
// Fixed when the trees are made, so lookups read no setting.
enum class RouteCase { kSensitive, kInsensitive };

class RouteTrees {
public:
    explicit RouteTrees(RouteCase mode);
    RouteTrees(const RouteTrees& other);
    RouteTrees& operator=(const RouteTrees& other);
    RouteTrees(RouteTrees&&) noexcept;
    RouteTrees& operator=(RouteTrees&&) noexcept;
    ~RouteTrees();

    // Registers `pattern` for `controller` with a mapping such as "get:Second"
    // or "get,post:Both;put:Other"; an empty mapping enters the route into all
    // sixteen trees. Fails with the text that must stop start-up.
    base::Status Add(std::string_view pattern, const ControllerInfo& controller, std::string_view mapping);

    // Hangs each of the namespace's private trees under the application's tree
    // of the same method, below the namespace prefix. Adding a second namespace
    // with the same prefix adds a second branch; lookup tries them in order.
    void AddNamespace(const Namespace& ns);

    // The entry for `method` (byte for byte) and the percent-decoded `path`, or
    // nullptr. May set the parameter ":ext" in `params` (replacing an earlier
    // value). Allocates nothing beyond what `params` needs when it has no
    // spare capacity.
    const RouteEntry* Find(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>& params) const;

    // Whether any route was entered for `method` (a tree exists for it).
    bool HasTree(std::string_view method) const;

    RouteCase mode() const { return mode_; }

    struct Node;

private:
    friend class Namespace;
    base::Status addRoute(std::string_view tree_pattern, std::string entry_pattern, const ControllerInfo& controller,
                          std::string_view mapping);

    RouteCase mode_;
    std::array<std::unique_ptr<Node>, kMethodCount> trees_;  // nullptr: no route names that method
};

// A path prefix with private route trees; its routes are joined to the
// application's trees by RouteTrees::AddNamespace. Start-up only. Its mode is
// that of the trees it will join.
class Namespace {
public:
    Namespace(std::string prefix, RouteCase mode);

    // Registers a route below the prefix; same mapping rules and errors as RouteTrees::Add.
    base::Status Router(std::string_view pattern, const ControllerInfo& controller, std::string_view mapping);

    const std::string& prefix() const { return prefix_; }

private:
    friend class RouteTrees;
    std::string prefix_;
    RouteTrees trees_;
};

// The mode the configuration asks for (RouterCaseSensitive as loaded).
RouteCase ConfiguredRouteCase();

// The application's route trees, in the configured mode: built during
// start-up, never freed.
RouteTrees& Routes();

}  // namespace web

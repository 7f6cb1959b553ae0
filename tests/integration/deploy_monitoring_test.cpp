// The monitoring examples of deploy/ against what the service exports: every
// metric family a query of the Grafana dashboard or of the Prometheus rules
// names is declared (`# TYPE <family>`) in a live /metrics of the service
// binary, run against a real redis-server with the live count on (its
// families are written only then). A query naming a family that does not
// exist draws an empty panel or an alert that can never fire, and nothing
// else says so.
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

const std::string kDashboard = std::string(DEPLOY_DIR) + "/grafana/quorvane.json";
const std::string kRules = std::string(DEPLOY_DIR) + "/prometheus/quorvane.rules.yml";

// Every JSON string value of `key` in `json`, unescaped (the dashboard's
// queries hold \" and nothing more exotic).
std::vector<std::string> jsonStrings(std::string_view json, std::string_view key) {
    std::vector<std::string> out;
    const std::string quoted = "\"" + std::string(key) + "\"";
    for (std::size_t at = json.find(quoted); at != std::string_view::npos; at = json.find(quoted, at + 1)) {
        std::size_t i = json.find_first_not_of(" \t\n", at + quoted.size());
        if (i == std::string_view::npos || json[i] != ':') continue;
        i = json.find_first_not_of(" \t\n", i + 1);
        if (i == std::string_view::npos || json[i] != '"') continue;  // an object, not a query text
        std::string value;
        for (++i; i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) ++i;
            value.push_back(json[i]);
        }
        out.push_back(value);
    }
    return out;
}

// The rules file's `key:` values, a `|` block taken whole (its lines are
// indented deeper than the key).
std::vector<std::string> yamlValues(std::string_view yaml, std::string_view key) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < yaml.size();) {
        const std::size_t end = std::min(yaml.find('\n', start), yaml.size());
        lines.emplace_back(yaml.substr(start, end - start));
        start = end + 1;
    }
    const auto indent = [](const std::string& line) { return line.find_first_not_of(' '); };
    const std::string prefix = std::string(key) + ":";
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t at = indent(lines[i]);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(lines[i]).substr(at);
        if (rest.starts_with("- ")) rest.remove_prefix(2);
        if (!rest.starts_with(prefix)) continue;
        rest.remove_prefix(prefix.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        if (rest != "|") {
            out.emplace_back(rest);
            continue;
        }
        std::string block;
        while (i + 1 < lines.size() && (indent(lines[i + 1]) == std::string::npos || indent(lines[i + 1]) > at)) {
            block += lines[++i] + "\n";
        }
        out.push_back(block);
    }
    return out;
}

// What is never a family: PromQL's keywords, and its aggregations, which
// may be followed by a grouping clause before their parenthesis.
const std::set<std::string, std::less<>> kKeywords = {
    "bool", "and", "or", "unless", "offset", "inf", "nan", "Inf", "NaN", "sum", "min", "max", "avg", "group",
    "stddev", "stdvar", "count", "count_values", "bottomk", "topk", "quantile",
};

// The metric names a query reads: identifiers outside strings, label
// matchers ({...}), ranges ([...]) and grouping label lists, not followed by
// "(" (a function or aggregation) and not a Grafana variable ($name).
std::set<std::string> namesIn(std::string_view query) {
    std::string plain;
    char closing = 0;
    for (std::size_t i = 0; i < query.size(); ++i) {
        const char c = query[i];
        if (c == '"' || c == '\'' || c == '`') {  // a string: label values, "$job", "5.."
            const std::size_t end = query.find(c, i + 1);
            i = end == std::string_view::npos ? query.size() : end;
            plain.push_back(' ');
        } else if (closing != 0) {
            if (c == closing) closing = 0;
        } else if (c == '{' || c == '[') {
            closing = c == '{' ? '}' : ']';
            plain.push_back(' ');
        } else {
            plain.push_back(c);
        }
    }
    std::set<std::string> names;
    const auto identifierChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':';
    };
    bool skip_list = false;  // the label list after by, without, on, ignoring, group_left, group_right
    for (std::size_t i = 0; i < plain.size();) {
        const char c = plain[i];
        if (c == '(' && skip_list) {
            i = plain.find(')', i);
            skip_list = false;
            if (i == std::string::npos) break;
            ++i;
            continue;
        }
        if (!identifierChar(c) || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == ':') {
            // Numbers, durations (5m) and a variable's name ($__rate_interval) are skipped whole.
            const bool word = identifierChar(c) || c == '$';
            ++i;
            while (word && i < plain.size() && identifierChar(plain[i])) ++i;
            if (!word && c != ' ' && c != '\n') skip_list = false;
            continue;
        }
        std::size_t end = i;
        while (end < plain.size() && identifierChar(plain[end])) ++end;
        const std::string word(plain.substr(i, end - i));
        i = end;
        if (word == "by" || word == "without" || word == "on" || word == "ignoring" || word == "group_left" ||
            word == "group_right") {
            skip_list = true;
            continue;
        }
        skip_list = false;
        const std::size_t next = plain.find_first_not_of(" \n", end);
        if (next != std::string::npos && plain[next] == '(') continue;  // a function or an aggregation
        if (kKeywords.contains(word)) continue;
        names.insert(word);
    }
    return names;
}

// Family name to its type, from the `# TYPE` lines of an exposition.
std::map<std::string, std::string> declaredFamilies(std::string_view text) {
    std::map<std::string, std::string> out;
    constexpr std::string_view kType = "# TYPE ";
    for (std::size_t at = text.find(kType); at != std::string_view::npos; at = text.find(kType, at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        const std::size_t name_start = at + kType.size();
        const std::size_t space = text.find(' ', name_start);
        const std::size_t end = text.find('\n', space);
        out[std::string(text.substr(name_start, space - name_start))] =
            std::string(text.substr(space + 1, end - space - 1));
    }
    return out;
}

// The family a name read by a query belongs to: itself, or the histogram
// whose _bucket, _sum or _count series it is. Empty when none is declared.
std::string familyOf(const std::string& name, const std::map<std::string, std::string>& families) {
    if (families.contains(name)) return name;
    for (const std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        if (!name.ends_with(suffix)) continue;
        const std::string base = name.substr(0, name.size() - suffix.size());
        const auto found = families.find(base);
        if (found != families.end() && found->second == "histogram") return base;
    }
    return {};
}

TEST(DeployMonitoring, QueriesNameOnlyPickedUpFamilies) {
    // The extraction itself, on the shapes the files use.
    struct Case {
        std::string_view query;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {R"(sum by (code) (rate(a_total{job=~"$job",code=~"5.."}[$__rate_interval])))", {"a_total"}},
        {R"(histogram_quantile(0.99, sum by (le) (rate(h_bucket{le="0.05"}[5m]))))", {"h_bucket"}},
        {"x / y\n  and on(job) z > (14.4 * 0.01)", {"x", "y", "z"}},
        {"label_values(info{job=~\"$job\"}, instance)", {"info", "instance"}},
        {"time() - start_seconds{instance=~\"$instance\"}", {"start_seconds"}},
        {"job:rec:ratio_rate5m > 0.05", {"job:rec:ratio_rate5m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(namesIn(c.query), c.names);
    }
}

TEST(DeployMonitoring, EveryQueriedFamilyIsExported) {
    testsupport::RedisServer redis;
    const testsupport::HeldPort held;
    const int admin_port = held.port();
    testsupport::Service service(testsupport::CounterConf(
        redis.address(), "prod", "0",
        "EnableAdmin = true\nAdminAddr = 127.0.0.1\nAdminPort = " + std::to_string(admin_port) + "\nEnableStream = true\n"));
    ASSERT_TRUE(testsupport::HttpPost(service.port(), "/v1/contribution"));
    const auto metrics = testsupport::HttpGet(admin_port, "/metrics");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status, 200);
    const std::map<std::string, std::string> families = declaredFamilies(metrics->body);

    const std::string rules = testsupport::ReadFile(kRules);
    const std::string dashboard = testsupport::ReadFile(kDashboard);
    std::set<std::string, std::less<>> recorded;
    for (const std::string& name : yamlValues(rules, "record")) recorded.insert(name);
    ASSERT_FALSE(recorded.empty());

    struct Query {
        std::string where;
        std::string text;
    };
    std::vector<Query> queries;
    for (const std::string& expr : yamlValues(rules, "expr")) queries.push_back({"rules", expr});
    for (const std::string& expr : jsonStrings(dashboard, "expr")) queries.push_back({"dashboard", expr});
    // The dashboard's variables list their values from a family too.
    for (const std::string& definition : jsonStrings(dashboard, "definition")) {
        queries.push_back({"dashboard variable", definition});
    }
    ASSERT_GT(queries.size(), 20u);

    std::set<std::string> used;
    for (const Query& query : queries) {
        SCOPED_TRACE(query.where + ": " + query.text);
        std::set<std::string> names = namesIn(query.text);
        // label_values(selector, label): the label is no family.
        if (query.text.starts_with("label_values(")) {
            const std::size_t comma = query.text.rfind(',');
            std::string label = query.text.substr(comma + 1);
            std::erase(label, ' ');
            std::erase(label, ')');
            names.erase(label);
        }
        bool reads_something = false;
        for (const std::string& name : names) {
            if (recorded.contains(name)) {
                reads_something = true;
                continue;
            }
            const std::string family = familyOf(name, families);
            EXPECT_FALSE(family.empty()) << name << " is not a family of /metrics:\n" << metrics->body;
            if (family.empty()) continue;
            used.insert(family);
            reads_something = true;
        }
        EXPECT_TRUE(reads_something) << "a query that reads no family";
    }
    // What the alerts and panels are there for, each read somewhere.
    for (const char* family : {"quorvane_http_requests_total", "quorvane_http_request_duration_seconds",
                               "quorvane_redis_errors_total", "quorvane_redis_pool_in_use_connections",
                               "quorvane_redis_pool_max_connections", "quorvane_stream_watchers_dropped_total",
                               "quorvane_request_memory_in_use_bytes", "quorvane_request_memory_budget_bytes",
                               "process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds"}) {
        EXPECT_TRUE(used.contains(family)) << family;
    }
}

}  // namespace

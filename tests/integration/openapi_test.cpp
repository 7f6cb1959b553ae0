// docs/openapi.yaml against the service binary: every example in it is an
// answer the service gives (status, media type and, in run mode prod, the
// exact body), every answer validates against the schema of its response, and
// every answer produced here has an example in the document.
//
// The document keeps to a small YAML subset (described at its top) with its
// schemas and examples written as JSON, so a short reader here loads it and
// Boost.JSON parses the JSON parts. The schema check covers exactly the
// keywords the document uses and refuses any other, so the document cannot
// rely on a rule nobody checks.
#include <boost/json/src.hpp>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/models/models_testing.hpp"
#include "tests/support/support.hpp"

namespace {

namespace json = boost::json;
using testsupport::HttpResponse;

// ---- The YAML subset ----

struct Line {
    std::size_t indent = 0;
    std::string text;  // without the indentation and trailing blanks
    // Counted from 1 over all lines of the file, skipped ones included, so an error message points
    // at the place in the file itself.
    int number = 0;
};

// Works in two steps: the constructor cuts the text into lines that carry content, and Document()
// walks them by indentation with block() calling itself for nested mappings. Whatever falls
// outside the subset throws std::runtime_error with the line number instead of being read in some
// other way.
class SubsetReader {
public:
    // Each kept line is copied into lines_, so the text may be a temporary that dies right after
    // construction.
    explicit SubsetReader(std::string_view text) {
        int number = 0;
        std::size_t start = 0;
        while (start <= text.size()) {
            // npos is the largest size_t, so min() turns "no further newline" into the end of the
            // text. A text ending in a newline gives one last empty line, which is skipped as
            // blank.
            const std::size_t end = std::min(text.find('\n', start), text.size());
            std::string_view raw = text.substr(start, end - start);
            start = end + 1;
            ++number;
            // Depth is measured by counting blanks, so a tab is refused wherever it stands, even
            // in a comment line.
            if (raw.find('\t') != std::string_view::npos) fail(number, "tab");
            const std::size_t indent = raw.find_first_not_of(' ');
            // Only comments that fill a line are dropped here; a trailing one after plain text is
            // refused in block().
            if (indent == std::string_view::npos || raw[indent] == '#') continue;
            const std::size_t last = raw.find_last_not_of(' ');
            lines_.push_back({indent, std::string(raw.substr(indent, last + 1 - indent)), number});
        }
    }

    json::object Document() {
        pos_ = 0;
        json::object document = block(0);
        if (pos_ != lines_.size()) fail(lines_[pos_].number, "indentation");
        return document;
    }

private:
    [[noreturn]] static void fail(int number, const std::string& why) {
        throw std::runtime_error("openapi.yaml line " + std::to_string(number) + ": " + why);
    }

    // Whether a JSON text has closed every string, object and array it opened.
    static bool balanced(std::string_view text) {
        // Brackets inside strings don't count: {"a":"]"} opens and closes once, while {"a":"]
        // still has an open string and an open object.
        int depth = 0;
        bool in_string = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                if (c == '\\') ++i;
                else if (c == '"') in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                --depth;
            }
        }
        // A surplus closing bracket takes the depth below zero and also ends the reading;
        // json::parse then reports the error, rather than this loop swallowing the following
        // lines.
        return depth <= 0 && !in_string;
    }

    // Reads the mapping whose keys stand at exactly `indent`, starting at pos_, and leaves pos_ on
    // the first line that belongs to an outer mapping.
    json::object block(std::size_t indent) {
        json::object out;
        // Deeper lines are let in so that the next check can refuse them. With keys at 0 and a
        // nested mapping at 4, a line at 2 ends the nested block and is then refused by the outer
        // one, since 2 >= 0 but 2 != 0.
        while (pos_ < lines_.size() && lines_[pos_].indent >= indent) {
            const Line& line = lines_[pos_++];
            if (line.indent != indent) fail(line.number, "indentation");
            std::string key;
            std::string_view rest;
            if (line.text.front() == '"') {
                const std::size_t close = line.text.find('"', 1);
                // compare() at the very end of the text sees an empty string, which differs from
                // ":", so a quoted key without a colon fails here too. Once this holds, close + 2
                // is at most the length of the text.
                if (close == std::string::npos || line.text.compare(close + 1, 1, ":") != 0) fail(line.number, "key");
                key = line.text.substr(1, close - 1);
                rest = std::string_view(line.text).substr(close + 2);
            } else {
                // The first colon ends an unquoted key, so a key that holds a colon itself has to
                // be quoted.
                const std::size_t colon = line.text.find(':');
                if (colon == std::string::npos) fail(line.number, "no key");
                key = line.text.substr(0, colon);
                rest = std::string_view(line.text).substr(colon + 1);
            }
            if (!rest.empty() && rest.front() != ' ') fail(line.number, "no blank after the colon");
            // Trailing blanks were cut off by the constructor, so a rest that starts with a blank
            // also has something after it and the search cannot return npos.
            if (!rest.empty()) rest.remove_prefix(rest.find_first_not_of(' '));

            json::value value;
            if (rest.empty()) {
                // A key with nothing after it must be followed by a deeper line. This also
                // guarantees that lines_[pos_] exists for the two reads of it below.
                if (pos_ == lines_.size() || lines_[pos_].indent <= indent) fail(line.number, "empty value");
                const char first = lines_[pos_].text.front();
                // JSON may also start on the line below its key.
                if (first == '{' || first == '[') rest = lines_[pos_++].text;
            }
            if (rest.empty()) {
                // The first nested line sets the depth of its mapping; it may be any number of
                // blanks deeper than the key.
                value = block(lines_[pos_].indent);
            } else if (rest == ">-") {
                // Joins the deeper lines with one blank each and adds no newline at the end. Blank
                // lines were dropped by the constructor, so they do not separate paragraphs here.
                std::string folded;
                while (pos_ < lines_.size() && lines_[pos_].indent > indent) {
                    if (!folded.empty()) folded += ' ';
                    folded += lines_[pos_++].text;
                }
                value = json::string(folded);
            } else if (rest.front() == '{' || rest.front() == '[' || rest.front() == '"') {
                std::string text(rest);
                // Takes in lines until the JSON closes. They must be deeper than the key, the
                // closing bracket included: a "}" at the key's own indentation counts as unclosed.
                while (!balanced(text)) {
                    if (pos_ == lines_.size() || lines_[pos_].indent <= indent) fail(line.number, "unclosed JSON");
                    text += '\n' + lines_[pos_++].text;
                }
                boost::system::error_code ec;
                value = json::parse(text, ec);
                if (ec) fail(line.number, "JSON: " + ec.message());
            } else {
                // YAML would read these as a nested mapping or a comment, so they are refused
                // rather than kept as text with another meaning.
                if (rest.find(": ") != std::string_view::npos || rest.find(" #") != std::string_view::npos) {
                    fail(line.number, "plain text with \": \" or \" #\"");
                }
                // Plain values stay strings whatever they look like; a number or a boolean has to
                // come from one of the JSON parts.
                value = json::string(rest);
            }
            // The assignment below would silently replace the earlier value, and the examples or
            // schemas under it would go unchecked.
            if (out.contains(key)) fail(line.number, "duplicate key " + key);
            out[key] = std::move(value);
        }
        return out;
    }

    // Filled by the constructor alone. block() holds references and views into these lines across
    // its recursion, so nothing may add or remove lines while Document() runs.
    std::vector<Line> lines_;
    // The next unread line, shared by all levels of the recursion: what a nested block consumes,
    // its caller does not see again.
    std::size_t pos_ = 0;
};

// ---- The schema keywords the document uses ----

class SchemaCheck {
public:
    // Keeps only a reference: the document must outlive the checker and the nodes Resolve()
    // returns from it.
    explicit SchemaCheck(const json::value& document) : document_(document) {}

    // Follows a local "$ref" ("#/a/b"); anything else is returned as it is.
    const json::value& Resolve(const json::value& node) const {
        const json::object* object = node.if_object();
        // Keywords that stand beside "$ref" are ignored, because the target takes the place of the
        // whole node.
        if (object == nullptr || !object->contains("$ref")) return node;
        const std::string ref(object->at("$ref").as_string());
        if (!ref.starts_with("#/")) throw std::runtime_error("not a local reference: " + ref);
        const json::value* at = &document_;
        // Starts after "#/" and goes down one name at a time: "#/components/schemas/Success"
        // visits "components", "schemas" and "Success". Names are taken literally, and at() throws
        // when one does not exist.
        std::size_t start = 2;
        while (start <= ref.size()) {
            const std::size_t end = std::min(ref.find('/', start), ref.size());
            at = &at->as_object().at(ref.substr(start, end - start));
            start = end + 1;
        }
        // The target may itself be a reference, so a chain is followed until a node without
        // "$ref"; the chain has to end.
        return Resolve(*at);
    }

    // One entry per violation, naming where in the instance it is.
    void Check(const json::value& instance, const json::value& schema_node, const std::string& where,
               std::vector<std::string>& problems) const {
        const json::object& schema = Resolve(schema_node).as_object();
        const auto fault = [&](const std::string& what) { problems.push_back(where + ": " + what); };
        // Each keyword adds its own problems and does not stop the others. Rules for objects,
        // arrays or strings pass over an instance of another kind, which leaves it to "type" to
        // refuse it: that is how [] fails against an object schema.
        for (const auto& [keyword, rule] : schema) {
            if (keyword == "description" || keyword == "title") continue;
            if (keyword == "type") {
                const std::string_view type = rule.as_string();
                const bool matches = (type == "object" && instance.is_object()) ||
                                     (type == "array" && instance.is_array()) ||
                                     (type == "string" && instance.is_string()) ||
                                     (type == "integer" && (instance.is_int64() || instance.is_uint64()));
                // 3.5 parses as a double and so is no integer. A type name not listed above
                // matches nothing, so using it makes the check fail rather than pass.
                if (!matches) fault("not of type " + std::string(type));
            } else if (keyword == "const") {
                if (instance != rule) fault("not " + json::serialize(rule));
            } else if (keyword == "required") {
                for (const json::value& name : rule.as_array()) {
                    if (instance.is_object() && !instance.as_object().contains(name.as_string())) {
                        fault("missing " + std::string(name.as_string()));
                    }
                }
            } else if (keyword == "properties") {
                if (!instance.is_object()) continue;
                for (const auto& [name, property] : rule.as_object()) {
                    // An absent member is no problem here; "required" deals with that.
                    if (const json::value* member = instance.as_object().if_contains(name)) {
                        Check(*member, property, where + "." + std::string(name), problems);
                    }
                }
            } else if (keyword == "additionalProperties") {
                // A rule of true allows everything and passes. A rule that is itself a schema is
                // reported, even for an instance that is not an object, since nothing here would
                // apply it.
                if (!instance.is_object() || rule != json::value(false)) {
                    if (!rule.is_bool()) fault("additionalProperties other than false is not supported");
                    continue;
                }
                // Looks only at "properties" of this same schema object; without one, every member
                // is unexpected.
                const json::value* properties = schema.if_contains("properties");
                for (const auto& member : instance.as_object()) {
                    if (properties == nullptr || !properties->as_object().contains(member.key())) {
                        fault("unexpected member " + std::string(member.key()));
                    }
                }
            } else if (keyword == "maxItems") {
                if (instance.is_array() && instance.as_array().size() > rule.to_number<std::size_t>()) {
                    fault("more than " + json::serialize(rule) + " items");
                }
            } else if (keyword == "minLength") {
                if (instance.is_string() && instance.as_string().size() < rule.to_number<std::size_t>()) {
                    fault("shorter than " + json::serialize(rule));
                }
            } else if (keyword == "oneOf") {
                // Each branch collects into its own list, so the problems of branches that do not
                // match stay out of the result. Zero matches and two matches are both faults.
                int matched = 0;
                for (const json::value& branch : rule.as_array()) {
                    std::vector<std::string> branch_problems;
                    Check(instance, branch, where, branch_problems);
                    if (branch_problems.empty()) ++matched;
                }
                if (matched != 1) fault("matches " + std::to_string(matched) + " branches of oneOf, not 1");
            } else {
                // Reported whatever the instance is, so a new keyword in a schema that gets
                // checked fails the tests until it is implemented above.
                fault("unsupported keyword " + std::string(keyword));
            }
        }
    }

private:
    // Needed by Resolve(), whose references start at the document's root and not at the schema in
    // hand.
    const json::value& document_;
};

TEST(SchemaCheck, RefusesWhatTheSchemasRuleOut) {
    const json::value document = SubsetReader(testsupport::ReadFile(OPENAPI_DOC)).Document();
    const SchemaCheck check(document);
    const json::value success = json::parse(R"({"$ref": "#/components/schemas/Success"})");
    const json::value failure = json::parse(R"({"$ref": "#/components/schemas/StoreError"})");
    struct Case {
        const char* body;
        const json::value& schema;
        bool valid;
    };
    // Except for the last, each refused body differs from an accepted one in a single point, so a
    // rule that stopped working shows up as its own failing case.
    const Case cases[] = {
        {R"({"s":1,"m":"success","d":-3})", success, true},
        {R"({"s":1,"m":"success","d":"3"})", success, false},
        {R"({"s":1,"m":"success","d":3.5})", success, false},
        {R"({"s":1,"m":"success"})", success, false},
        {R"({"s":1,"m":"success","d":3,"x":0})", success, false},
        {R"({"s":2,"m":"success","d":3})", success, false},
        {R"({"s":5,"m":"EOF","d":[]})", failure, true},
        {R"({"s":5,"m":"","d":[]})", failure, false},
        {R"({"s":5,"m":"EOF","d":[1]})", failure, false},
        {R"([])", failure, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::vector<std::string> problems;
        check.Check(json::parse(c.body), c.schema, "body", problems);
        // The message is also built when a body was wrongly accepted, and then there is no first
        // problem to show.
        EXPECT_EQ(problems.empty(), c.valid) << (problems.empty() ? "" : problems.front());
    }
}

// ---- Live answers ----

struct Live {
    // live[name] = {...} makes an empty entry first and assigns to it afterwards, which needs a
    // default constructor.
    Live() = default;
    Live(std::string method_, std::string path_, HttpResponse answer_, std::string example_text_ = "",
         std::string live_text_ = "")
        : method(std::move(method_)), path(std::move(path_)), answer(std::move(answer_)),
          example_text(std::move(example_text_)), live_text(std::move(live_text_)) {}

    std::string method;  // as the document writes it: "post", "get"; "" for answers of no operation
    std::string path;
    HttpResponse answer;
    // For text that changes from run to run, such as a port; empty when the example must match as
    // it stands.
    std::string example_text;  // replaced in the example by `live_text` before comparing
    std::string live_text;
};

// Connection: close makes each request stand on a connection of its own. A missing answer throws,
// which fails the calling test instead of leaving an empty response to compare.
HttpResponse exchange(int port, std::string_view method, std::string_view target) {
    const auto answer = testsupport::HttpExchange(
        port, std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (!answer) throw std::runtime_error("no answer to " + std::string(method) + " " + std::string(target));
    return *answer;
}

constexpr const char* kCounterKey = "hi:mirevol";

// Every answer the document has an example for, keyed by the example's name.
std::map<std::string, Live> liveAnswers() {
    // Each block below has its own backend and service, both gone at its end. Inside the first
    // block the order matters, because the requests share one counter key.
    std::map<std::string, Live> live;
    {
        testsupport::RedisServer redis;
        testsupport::Service service(testsupport::CounterConf(redis.address()));
        const int port = service.port();
        // Has to come before the first SET: this answer is the one for a key that does not exist
        // yet.
        live["beforeFirstContribution"] = {"get", "/v1/second", exchange(port, "GET", "/v1/second")};
        (void)redis.Command({"SET", kCounterKey, "41"});
        live["contributed"] = {"post", "/v1/contribution", exchange(port, "POST", "/v1/contribution")};
        // Follows the contribution, so it shows the counter after that step: 41 was stored, the
        // contribution made it 42.
        live["current"] = {"get", "/v1/second", exchange(port, "GET", "/v1/second")};
        // Filed under "post" because that is the method on the request line; the override stands
        // only in the query.
        live["methodOverridden"] = {"post", "/v1/contribution",
                                    exchange(port, "POST", "/v1/contribution?_method=PUT")};
        // Empty method and path mark answers that belong to no documented operation. They are
        // compared through the shared responses, where compare() skips the operation check.
        live["otherPath"] = {"", "", exchange(port, "GET", "/v1/nothing")};
        live["otherMethod"] = {"", "", exchange(port, "GET", "/v1/contribution")};
        live["unknownMethod"] = {"", "", exchange(port, "FOO", "/v1/second")};
        (void)redis.Command({"SET", kCounterKey, "abc"});
        live["contributionNotAnInteger"] = {"post", "/v1/contribution", exchange(port, "POST", "/v1/contribution")};
        live["currentNotANumber"] = {"get", "/v1/second", exchange(port, "GET", "/v1/second")};
        (void)redis.Command({"DEL", kCounterKey});
        (void)redis.Command({"RPUSH", kCounterKey, "x"});
        // The key now holds a list, so reading it as a string is a type error. The DEL was needed
        // first, as RPUSH refuses a key that holds a string.
        live["currentWrongType"] = {"get", "/v1/second", exchange(port, "GET", "/v1/second")};
    }
    {
        // A real Redis never answers "no result"; a scripted peer does.
        models_testing::PeerThread peer(models_testing::AfterHandshake({"-no result\r\n"}));
        testsupport::Service service(testsupport::CounterConf(peer.address(), "prod", "0", "ioThreads = 1\n"));
        live["currentNoResult"] = {"get", "/v1/second", exchange(service.port(), "GET", "/v1/second")};
        live["contributionNoResult"] = {"post", "/v1/contribution", exchange(service.port(), "POST", "/v1/contribution")};
    }
    {
        const testsupport::HeldPort closed_port;  // held and never listening: connecting is refused
        const std::string closed = "127.0.0.1:" + std::to_string(closed_port.port());
        testsupport::Service service(testsupport::CounterConf(closed));
        live["contributionRedisDown"] = {"post", "/v1/contribution", exchange(service.port(), "POST", "/v1/contribution"),
                                         "127.0.0.1:6379", closed};
    }
    return live;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // An empty `from` would be found at position 0. Otherwise only the first occurrence is
    // replaced, and text without one comes back unchanged.
    if (from.empty()) return text;
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(OpenApi, EveryExampleIsALiveAnswerAndEveryAnswerFitsItsSchema) {
    json::value document;
    try {
        document = SubsetReader(testsupport::ReadFile(OPENAPI_DOC)).Document();
    } catch (const std::exception& e) {
        // Ends the test with the reader's message, which carries the line number in the document.
        FAIL() << e.what();
    }
    ASSERT_EQ(std::string(document.as_object().at("openapi").as_string()), "3.1.0");
    const SchemaCheck check(document);
    const std::map<std::string, Live> live = liveAnswers();
    // Names of the examples met on the way; the last loop uses it to find live answers that no
    // example describes.
    std::set<std::string> documented;

    // Compares one response object's examples with the live answers named by them.
    const auto compare = [&](const json::value& response_node, const std::string& method, const std::string& path,
                             const std::string& status) {
        // ASSERT failures in this lambda leave only the lambda, so the remaining responses are
        // still compared.
        const json::object& response = check.Resolve(response_node).as_object();
        ASSERT_TRUE(response.contains("description"));
        for (const auto& [media, content] : response.at("content").as_object()) {
            for (const auto& [name, example] : content.as_object().at("examples").as_object()) {
                SCOPED_TRACE(std::string(name));
                const auto found = live.find(std::string(name));
                ASSERT_NE(found, live.end()) << "an example with no live answer";
                documented.insert(found->first);
                const Live& answer = found->second;
                // An empty method means a shared response, which has no operation to match; the
                // statuses of those are checked separately below.
                if (!method.empty()) {
                    EXPECT_EQ(answer.method, method);
                    EXPECT_EQ(answer.path, path);
                    EXPECT_EQ(std::to_string(answer.answer.status), status);
                }
                EXPECT_EQ(answer.answer.Header("Content-Type"), std::string(media) + "; charset=utf-8");

                const json::value& value = example.as_object().at("value");
                const bool is_json = media == "application/json";
                // serialize() writes compact JSON with members in the order they were read, so the
                // example must list them in the order the service sends them.
                const std::string expected = is_json ? json::serialize(value) : std::string(value.as_string());
                EXPECT_EQ(answer.answer.body, replaced(expected, answer.example_text, answer.live_text));

                json::value instance;
                if (is_json) {
                    boost::system::error_code ec;
                    instance = json::parse(answer.answer.body, ec);
                    ASSERT_FALSE(ec) << answer.answer.body;
                } else {
                    // A body that is not JSON is checked as one string, so its schema has to
                    // describe a string.
                    instance = json::string(answer.answer.body);
                }
                std::vector<std::string> problems;
                check.Check(instance, content.as_object().at("schema"), "body", problems);
                // The streamed part is evaluated only when the expectation fails, so front() is
                // not called on an empty list.
                EXPECT_TRUE(problems.empty()) << problems.front();
                // The document's own example fits its schema too.
                problems.clear();
                check.Check(value, content.as_object().at("schema"), "example", problems);
                EXPECT_TRUE(problems.empty()) << problems.front();
            }
        }
    };

    for (const auto& [path, item] : document.as_object().at("paths").as_object()) {
        // Every key under a path is taken for a method; at("responses") throws for an entry that
        // is not an operation.
        for (const auto& [method, operation] : item.as_object()) {
            for (const auto& [status, response] : operation.as_object().at("responses").as_object()) {
                SCOPED_TRACE(std::string(method) + " " + std::string(path) + " " + std::string(status));
                compare(response, std::string(method), std::string(path), std::string(status));
            }
        }
    }
    // Answers outside the two operations (other paths, other methods) are described as shared responses.
    const std::map<std::string, int> shared_status = {{"otherPath", 404}, {"otherMethod", 404}, {"unknownMethod", 405}};
    // Covers each shared response, whether or not an operation refers to it; one that is referred
    // to is compared here a second time, without its operation.
    for (const auto& [name, response] : document.as_object().at("components").as_object().at("responses").as_object()) {
        SCOPED_TRACE("components/responses/" + std::string(name));
        compare(response, "", "", "");
    }
    for (const auto& [name, status] : shared_status) {
        SCOPED_TRACE(name);
        EXPECT_EQ(live.at(name).answer.status, status);
    }

    // The reverse direction: compare() finds examples without an answer, this finds answers
    // without an example.
    for (const auto& [name, answer] : live) {
        EXPECT_TRUE(documented.contains(name)) << name << " answered " << answer.answer.raw << " with no example";
    }
}

// Outside run mode prod the same envelope comes indented; it is the same JSON.
TEST(OpenApi, IndentedAnswersCarryTheExampleValue) {
    const json::value document = SubsetReader(testsupport::ReadFile(OPENAPI_DOC)).Document();
    // In a JSON pointer "~1" stands for "/", so "~1v1~1contribution" is the path /v1/contribution
    // and "application~1json" the media type. at_pointer() throws if the example is moved or
    // renamed.
    const json::value& example = document.at_pointer(
        "/paths/~1v1~1contribution/post/responses/200/content/application~1json/examples/contributed/value");
    // Starts from 41 like the "contributed" answer in liveAnswers(), so the contribution must give
    // the same value as the example.
    testsupport::RedisServer redis;
    (void)redis.Command({"SET", kCounterKey, "41"});
    testsupport::Service service(testsupport::CounterConf(redis.address(), "dev"));
    const HttpResponse answer = exchange(service.port(), "POST", "/v1/contribution");
    EXPECT_EQ(answer.status, 200);
    // The text must differ from the compact form while the parsed value is equal; without this
    // line the test would also pass if dev mode answered exactly like prod.
    EXPECT_NE(answer.body, json::serialize(example));
    EXPECT_EQ(json::parse(answer.body), example);
}

}  // namespace

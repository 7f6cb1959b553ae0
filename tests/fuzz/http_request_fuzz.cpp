// Requests as they come off a connection: the input is what one client sent
// before closing. It is cut into pipelined requests exactly as the connection
// loop does (the end of the input is the client's end of stream), and every
// request that reads is answered by the application's own dispatch (routes,
// the counter controller, static files from a private folder) and framed.
// The counter store is a RESP peer inside the process on a loopback port, so
// no Redis is involved. Each framed answer must have a well-formed status
// line and header block, and a Content-Length that is the body's. The same
// bytes arriving in small pieces, as reads off a slow socket return them,
// must read as the same requests.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text.hpp"
#include "models/cache.hpp"
#include "models/resp.hpp"
#include "routers/router.hpp"
#include "settings/framework.hpp"
#include "settings/store.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "web/compress.hpp"
#include "web/context.hpp"
#include "web/dispatch.hpp"
#include "web/error_pages.hpp"
#include "web/http/answer.hpp"
#include "web/http/request_parser.hpp"
#include "web/http/target.hpp"
#include "web/static/static_files.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);
// Small caps, so that cut bodies are reached with small inputs.
constexpr std::size_t kBodyCap = 2048;
constexpr std::size_t kMultipartCap = 4096;
constexpr std::size_t kMaxRequests = 64;

net::io_context& io() {
    static auto* context = new net::io_context(1);
    return *context;
}

// ---- the counter store: a RESP peer answering SELECT, GET and INCR ------------

std::int64_t g_counter = 0;

std::string answerFor(const models::Reply& command) {
    if (command.kind != models::ReplyKind::kArray || command.elements.empty()) return "-ERR protocol\r\n";
    const std::string name = base::LowerAscii(command.elements.front().text);
    if (name == "select" || name == "auth") return "+OK\r\n";
    if (name == "incr") return ":" + std::to_string(++g_counter) + "\r\n";
    if (name == "get") {
        if (g_counter == 0) return "$-1\r\n";
        const std::string value = std::to_string(g_counter);
        return "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    }
    return "-ERR unknown command\r\n";
}

net::awaitable<void> servePeer(tcp::socket socket) {
    models::ReplyParser parser;
    parser.Reset();
    std::string pending;
    char chunk[4096];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), kUseTuple);
        if (ec) co_return;
        pending.append(chunk, n);
        for (;;) {
            const models::ReplyParser::Progress progress = parser.Feed(pending);
            pending.erase(0, progress.consumed);
            if (progress.status == models::ReplyParser::Status::kNeedMore) break;
            if (progress.status == models::ReplyParser::Status::kFailed) co_return;
            const std::string answer = answerFor(parser.reply());
            parser.Reset();
            auto [wec, wn] = co_await net::async_write(socket, net::buffer(answer), kUseTuple);
            if (wec) co_return;
        }
    }
}

net::awaitable<void> acceptPeers(tcp::acceptor& acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
        if (ec) co_return;
        net::co_spawn(io(), servePeer(std::move(socket)), net::detached);
    }
}

// ---- start-up, once per process, in the service's order -----------------------

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

void startOnce() {
    static const bool started = [] {
        namespace fs = std::filesystem;
        static const fs::path root = fs::temp_directory_path() / ("quorvane-http-fuzz-" + std::to_string(::getpid()));
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        });
        writeFile(root / "a.txt", "plain text\n");
        writeFile(root / "index.html", "<!doctype html><title>i</title>\n");
        writeFile(root / "sub/style.css", std::string(300, 'c'));
        writeFile(root / "sub/data.bin", std::string(1000, '\x01'));
        writeFile(root / "robots.txt", "User-agent: *\n");

        auto* acceptor = new tcp::acceptor(io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        net::co_spawn(io(), acceptPeers(*acceptor), net::detached);

        settings::FrameworkSettings& framework = settings::MutableFramework();
        framework.RunMode = "prod";
        framework.EnableGzip = true;
        framework.DirectoryIndex = true;
        framework.StaticDir = {{"/static", root.string()}};
        settings::Sections sections;
        sections["default"]["redisaddress"] = "127.0.0.1:" + std::to_string(acceptor->local_endpoint().port());
        sections["default"]["redisdb"] = "0";
        settings::ReplaceCurrentStore(std::move(sections));

        web::CreateErrorHandlerTable();
        (void)models::InitRedisPool(settings::CurrentStore());
        routers::Init();
        web::RegisterMediaTypes();
        web::RegisterDefaultErrorHandlers();
        web::LoadCompressionSettings();
        web::ConfigureDispatch(framework);
        return true;
    }();
    (void)started;
}

// ---- the connection loop's reading, with the input's end as end of stream -----

// The client's bytes, handed out in the pieces a socket read would return:
// all at once, or in sizes drawn from a seed.
class Client {
public:
    Client(std::string_view bytes, std::uint32_t seed) : rest_(bytes), seed_(seed) {}

    // Moves the next piece into `buffer`; false at the end of the stream.
    bool Read(beast::flat_buffer& buffer) {
        if (rest_.empty()) return false;
        std::size_t n = rest_.size();
        if (seed_ != 0) {
            seed_ = seed_ * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed_ >> 16) % 24);
        }
        net::buffer_copy(buffer.prepare(n), net::buffer(rest_.data(), n));
        buffer.commit(n);
        rest_.remove_prefix(n);
        return true;
    }

private:
    std::string_view rest_;
    std::uint32_t seed_;
};

error_code readPart(Client& client, beast::flat_buffer& buffer, web::RequestParser& parser, bool whole) {
    for (;;) {
        error_code ec = web::ParseBuffered(buffer, parser, whole);
        if (ec != http::error::need_more) return ec;
        if (client.Read(buffer)) continue;
        if (!parser.got_some()) return http::error::end_of_stream;
        parser.put_eof(ec);
        return ec;
    }
}

web::HandlerEnd dispatch(web::Context& ctx) {
    bool finished = false;
    web::HandlerEnd end = web::HandlerEnd::kCloseWithoutAnswer;
    net::co_spawn(io(), web::Dispatch(ctx), [&](std::exception_ptr failure, web::HandlerEnd result) {
        fuzz::Check(failure == nullptr, "dispatch let a failure out");
        end = result;
        finished = true;
    });
    // The store's round trip needs the peer's turns on the same context.
    int turns = 0;
    while (!finished) {
        fuzz::Check(++turns < 100000, "dispatch never finished");
        io().run_one_for(std::chrono::seconds(5));
    }
    return end;
}

// ---- what every answer must look like -----------------------------------------

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Checks a head ("HTTP/1.x NNN reason\r\n" then "Name: value\r\n" lines and a
// blank line) and returns its Content-Length value ("" when absent).
std::string_view checkHead(std::string_view head, int& status) {
    fuzz::Check(head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 "), "status line without a version");
    fuzz::Check(head.size() >= 13 && base::AllDigits(head.substr(9, 3)) && head[12] == ' ', "status code malformed");
    status = std::atoi(std::string(head.substr(9, 3)).c_str());
    fuzz::Check(status >= 200 && status <= 999, "status out of range");
    fuzz::Check(head.ends_with("\r\n\r\n"), "head does not end with a blank line");
    std::string_view rest = head.substr(0, head.size() - 2);
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view reason = rest.substr(13, line_end - 13);
    fuzz::Check(reason.find_first_of("\r\n") == std::string_view::npos && !reason.empty(), "reason phrase malformed");
    rest.remove_prefix(line_end + 2);
    std::string_view length;
    int lengths = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        fuzz::Check(end != std::string_view::npos, "header line without CRLF");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        const std::size_t colon = line.find(": ");
        fuzz::Check(colon != std::string_view::npos && colon > 0, "header line without a name");
        for (const char c : line.substr(0, colon)) fuzz::Check(isTokenChar(c), "header name is not a token");
        for (const char c : line.substr(colon + 2)) fuzz::Check(c != '\r' && c != '\n' && c != '\0', "bad byte in value");
        if (base::EqualsIgnoreCase(line.substr(0, colon), "Content-Length")) {
            length = line.substr(colon + 2);
            ++lengths;
        }
        fuzz::Check(!base::EqualsIgnoreCase(line.substr(0, colon), "Transfer-Encoding"), "answer sets its own framing");
    }
    fuzz::Check(lengths <= 1, "two Content-Length lines");
    return length;
}

void checkAnswer(const web::Context& ctx, const web::FramedAnswer& framed, const std::string& head) {
    fuzz::Check(framed.head_size <= head.size(), "head larger than its buffer");
    int status = 0;
    const std::string_view length = checkHead(std::string_view(head).substr(0, framed.head_size), status);
    const int written = ctx.response.status() == 0 ? 200 : ctx.response.status();
    fuzz::Check(status == written || (status == 500 && (written < 200 || written > 999)), "status not as written");
    if (status == 204 || status == 304) {
        fuzz::Check(!framed.send_body && length.empty(), "a 204 or 304 answer with a body");
    }
    // The in-process store always answers: a store failure here can only be
    // the counter's missing value, never a broken connection.
    if (status == 500 && ctx.response.Header("Content-Type").starts_with("application/json")) {
        fuzz::Check(ctx.response.body().find("redis: nil reply") != std::string::npos, "the store failed");
    }
    if (framed.send_body) {
        const std::size_t body = ctx.response.body().size() + ctx.response.shared_body().size();
        fuzz::Check(length == std::to_string(body), "Content-Length is not the body's");
    }
}

// What one request read as, for comparing two readings of the same bytes.
std::string describe(const web::Request& request, int refusal) {
    std::string text = std::to_string(refusal) + ' ' + request.method + ' ' + request.target + ' ' +
                       std::to_string(request.version) + '\n';
    for (std::size_t i = 0; i < request.header_count; ++i) {
        text += request.headers[i].name + ": " + request.headers[i].value + '\n';
    }
    text += std::to_string(request.body.size()) + (request.body_truncated ? " cut " : " ") + request.body;
    return text;
}

// Reads requests from the client as the connection loop does, answering each
// when `answer` is set (then `keep` records whether the connection went on
// after each answer) or else following `keep` as recorded. Returns what each
// request read as.
std::vector<std::string> serve(Client& client, bool answer, std::vector<bool>& keep) {
    std::vector<std::string> read;
    beast::flat_buffer buffer;
    std::string head;
    for (std::size_t n = 0; n < kMaxRequests; ++n) {
        if (buffer.size() == 0 && !client.Read(buffer)) break;
        web::ContextLease lease;
        web::Context& ctx = *lease;
        web::RequestParser parser(ctx.request, kBodyCap, kMultipartCap);
        int refusal = 0;
        error_code ec = readPart(client, buffer, parser, false);
        if (ec == http::error::header_limit) {
            refusal = 431;
        } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
            break;
        } else if (ec) {
            refusal = 400;
        }
        if (refusal == 0) {
            if (!web::ParseRequestTarget(ctx.request)) {
                refusal = 400;
            } else if (ctx.request.host.empty()) {
                web::CopyInto(ctx.request.host, parser.host());
            }
        }
        if (refusal == 0 && !parser.is_done()) {
            ec = readPart(client, buffer, parser, true);
            if (ec == http::error::end_of_stream || ec == http::error::partial_message) break;
            if (ec) refusal = 400;
        }
        read.push_back(describe(ctx.request, refusal));
        if (refusal != 0) {
            if (!answer) break;
            web::FrameRefusal(refusal, head);
            const std::size_t blank = head.find("\r\n\r\n");
            fuzz::Check(blank != std::string::npos, "refusal without a head");
            int status = 0;
            const std::string_view length = checkHead(std::string_view(head).substr(0, blank + 4), status);
            fuzz::Check(status == refusal && length == std::to_string(head.size() - blank - 4), "refusal framed wrongly");
            break;
        }
        if (!answer) {
            if (n >= keep.size() || !keep[n]) break;
            continue;
        }
        ctx.request.remote_addr = "192.0.2.1:40000";
        const bool keep_alive = parser.keep_alive();
        web::HandlerEnd end = web::HandlerEnd::kAnswer;
        if (std::string_view(ctx.request.method) == "OPTIONS" && std::string_view(ctx.request.target) == "*") {
            ctx.response.WriteStatus(200);
        } else {
            end = dispatch(ctx);
        }
        if (end == web::HandlerEnd::kCloseWithoutAnswer) break;
        const web::FramedAnswer framed = web::FrameAnswer(ctx.request, ctx.response, keep_alive, head);
        checkAnswer(ctx, framed, head);
        keep.push_back(framed.keep_alive);
        if (!framed.keep_alive) break;
    }
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    startOnce();
    const std::string_view bytes = fuzz::Bytes(data, size).rest();
    std::vector<bool> keep;
    Client whole(bytes, 0);
    const std::vector<std::string> answered = serve(whole, true, keep);
    // The same bytes arriving in small pieces must read as the same requests.
    std::uint32_t seed = 1;
    for (const char c : bytes.substr(0, 16)) seed = seed * 31 + static_cast<unsigned char>(c);
    Client pieces(bytes, seed | 1);
    const std::vector<std::string> read = serve(pieces, false, keep);
    // One allowance: a request line that is bad on sight is refused at once
    // when it arrives whole, while one that arrives cut waits for the rest of
    // its head, which a client that closes first never sends.
    const bool refused_early = read.size() + 1 == answered.size() &&
                               std::equal(read.begin(), read.end(), answered.begin()) &&
                               (answered.back().starts_with("400 ") || answered.back().starts_with("431 "));
    if (read != answered && !refused_early) {
        for (const std::string& text : answered) std::fprintf(stderr, "whole:  [%s]\n", text.c_str());
        for (const std::string& text : read) std::fprintf(stderr, "pieces: [%s]\n", text.c_str());
    }
    fuzz::Check(read == answered || refused_early, "requests read differently when the bytes come in pieces");
    return 0;
}

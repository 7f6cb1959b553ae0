// The service binary's web layer end to end: started from a temporary working
// directory with its own conf/app.conf and spoken to over real sockets. None
// of these requests reaches Redis.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/framework.hpp"
#include "tests/support/support.hpp"
#include "tests/support/web_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpExchange;
using testsupport::RawConnection;
using testsupport::Service;

// Both texts end in a newline because tests append further settings lines straight after them.
// They differ only in runmode, which decides whether answers carry a Server header.
constexpr std::string_view kDev = "appname = webtest\nrunmode = dev\nredisAddress = 127.0.0.1:1\n";
constexpr std::string_view kProd = "appname = webtest\nrunmode = prod\nredisAddress = 127.0.0.1:1\n";

// The expected Server value in dev mode: the framework's name and version joined by a colon.
std::string defaultServerName() {
    return std::string(settings::kFrameworkName) + ":" + settings::kFrameworkVersion;
}

// The second target adds a segment to /v1/second and the third changes only the case of its first
// letter, so both show that a near match still ends in a 404.
TEST(WebService, NotFoundIsEmptyWithLengthZeroAndPlainTextType) {
    Service service{std::string(kDev)};
    for (const std::string_view target : {"/nothing", "/v1/second/extra", "/V1/second"}) {
        SCOPED_TRACE(target);
        const auto answer = HttpExchange(service.port(), "GET " + std::string(target) +
                                                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 404);
        EXPECT_EQ(answer->Header("Content-Length"), "0");
        EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer->Header("Server"), defaultServerName());
        EXPECT_TRUE(answer->HasHeader("Date"));
        EXPECT_EQ(answer->body, "");
    }
    // A HEAD answer ends at its headers, so the reading side has to be told the method: true is
    // passed for HEAD alone, here and in HttpClient::Read.
    const auto head = HttpExchange(service.port(), "HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // Unlike the GET above, which states a length of 0, the answer to HEAD leaves the length out
    // altogether.
    EXPECT_FALSE(head->HasHeader("Content-Length"));
    EXPECT_EQ(head->body, "");
}

// Lower-case "get" is refused just like an invented method, so method names are matched by case.
// The unknown path also yields 405 and not 404, which means the method is judged before the path.
TEST(WebService, RefusedMethodsGetThe19ByteAnswer) {
    Service service{std::string(kDev)};
    for (const std::string_view method : {"FOO", "get"}) {
        for (const std::string_view target : {"/v1/second", "/nothing"}) {
            SCOPED_TRACE(std::string(method) + " " + std::string(target));
            const auto answer = HttpExchange(service.port(), std::string(method) + " " + std::string(target) +
                                                                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 405);
            EXPECT_EQ(answer->body, "Method Not Allowed\n");
            // "Method Not Allowed" has 18 characters and the newline makes 19.
            EXPECT_EQ(answer->Header("Content-Length"), "19");
            EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(answer->Header("X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(answer->Header("Server"), defaultServerName());
        }
    }
}

// The first test sends the same path in dev mode and does find the header; only the run mode
// differs.
TEST(WebService, ServerHeaderOnlyInDevRunMode) {
    Service service{std::string(kProd)};
    const auto answer = testsupport::HttpGet(service.port(), "/nothing");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_FALSE(answer->HasHeader("Server"));
}

TEST(WebService, OptionsStarAndPipelinedRequestsInOrder) {
    Service service{std::string(kProd)};
    HttpClient client(service.port());
    // All five requests leave in one write, so the server must split them itself and answer in the
    // order sent. Only the last asks for a close; under HTTP/1.1 the others keep the connection
    // open.
    ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                            "FOO /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                            "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                            "OPTIONS /v1/contribution HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto options = client.Read();
    ASSERT_TRUE(options);
    EXPECT_EQ(options->status, 200);
    EXPECT_EQ(options->Header("Content-Length"), "0");
    EXPECT_EQ(options->body, "");
    const auto get = client.Read();
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 404);
    // The refused method must not end the connection: two more answers are read after this one.
    const auto foo = client.Read();
    ASSERT_TRUE(foo);
    EXPECT_EQ(foo->status, 405);
    EXPECT_EQ(foo->body, "Method Not Allowed\n");
    // Without true here the reader could take the start of the next answer for this one's body,
    // and every later check would be off.
    const auto head = client.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 404);
    // OPTIONS is answered with 200 for the target * only; for an ordinary path it falls through to
    // the 404.
    const auto last = client.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 404);
    EXPECT_EQ(last->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed());
}

TEST(WebService, MalformedRequestsAreRefusedAndClosed) {
    Service service{std::string(kProd)};
    // In order: a length together with chunked encoding, two lengths that disagree, a target
    // without its leading slash, and a first line that is not a request line. In the first two the
    // end of the body is ambiguous, so nothing after it on the connection could be read reliably.
    const std::string cases[] = {
        "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /v1/contribution HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "GET v1/second HTTP/1.1\r\nHost: x\r\n\r\n",
        "NOT HTTP AT ALL\r\n\r\n",
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        // Each case needs a connection of its own, since the server is expected to close it. None
        // of the requests asks for that, so the close is the server's decision.
        RawConnection raw("127.0.0.1", service.port());
        ASSERT_TRUE(raw.Send(request));
        // Waiting for the close first means the whole answer has arrived by the time its first
        // line is compared.
        EXPECT_TRUE(raw.WaitClosed());
        EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw.received();
    }
}

TEST(WebService, ListensOnTheAddressOfHttpAddrAloneWhenThePortIsZero) {
    // Declared before the service, so it is destroyed after it and outlives the process that uses
    // the port.
    const testsupport::HeldPort held;
    const int port = held.port();
    Service::Options options;
    // The port stands inside httpaddr while httpport is 0, so an answer on this port proves that
    // the address setting alone was enough.
    options.conf = std::string(kProd) + "httpaddr = 127.0.0.1:" + std::to_string(port) + "\nhttpport = 0\n";
    options.add_listen = false;
    options.wait_listening = false;
    Service service(options);
    // The second condition ends the wait early when the process dies, so success here does not yet
    // mean that it listens; the request below settles that.
    ASSERT_TRUE(testsupport::WaitFor([&] {
        RawConnection probe("127.0.0.1", port);
        return probe.connected() || !service.process().Running();
    }, 15s));
    const auto answer = testsupport::HttpGet(port, "/nothing");
    ASSERT_TRUE(answer) << service.Stderr();
    EXPECT_EQ(answer->status, 404);
}

TEST(WebService, TakenPortLogsStartLineThenFailureAndExitsWithStatus1) {
    // Hold the port with a listening socket of our own.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port. getsockname
    // then overwrites the structure with the real one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Service::Options options;
    options.conf = std::string(kDev) + "httpaddr = 127.0.0.1\nhttpport = " + std::to_string(port) + "\n";
    options.add_listen = false;
    options.wait_listening = false;
    Service service(options);
    // The holder socket must stay open until the process has exited, or the port would become free
    // and the bind could succeed. Output is read only after the exit, when it is complete.
    EXPECT_EQ(service.process().WaitExit(20s), 1);
    ::close(holder);

    const std::string out = service.Stdout();
    const std::string listen_address = "127.0.0.1:" + std::to_string(port);
    const std::size_t start = out.find("http server Running on http://" + listen_address);
    const std::size_t failure =
        out.find("listen:  listen tcp " + listen_address + ": bind: Address already in use");
    // Both finds are checked before the comparison, because npos is the largest size_t and would
    // make a missing failure line look like a later one.
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_LT(start, failure);
    EXPECT_NE(out.find("[C]", start), std::string::npos) << out;
}

// A port of 0 leaves the choice to the system; the start lines then name the
// port each listener got, which is what a reader of the log needs.
TEST(WebService, StartLinesNameThePortsTheSystemChose) {
    Service::Options options;
    options.conf = std::string(kDev) + "EnableAdmin = true\nAdminAddr = 127.0.0.1:0\nAdminPort = 0\n";
    options.wait_listening = false;  // two listeners on ports of the system's choice: the harness cannot tell them apart
    Service service(options);
    // Returns 0 while the line is absent. The text searched for ends at the colon, so atoi starts
    // on the first digit of the port and stops at whatever follows: "...127.0.0.1:40123" gives
    // 40123.
    const auto portIn = [&service](std::string_view line_start) {
        const std::string out = service.Stdout();
        const std::size_t at = out.find(line_start);
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + line_start.size());
    };
    int http = 0;
    int admin = 0;
    ASSERT_TRUE(testsupport::WaitFor([&] {
        http = portIn("http server Running on http://127.0.0.1:");
        admin = portIn("admin server Running on http://127.0.0.1:");
        return (http != 0 && admin != 0) || !service.process().Running();
    }, 15s)) << service.Stdout();
    // The wait also ends when the process stops, so each port is checked again before it is used.
    ASSERT_NE(http, 0) << service.Stdout();
    ASSERT_NE(admin, 0) << service.Stdout();
    std::vector<int> expected = {http, admin};
    // Vectors compare position by position and either port may be the higher, so the pair is put
    // in ascending order first.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(testsupport::ListeningPorts(service.process().pid()), expected);
    const auto health = testsupport::HttpGet(admin, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, "ok");
    const auto missing = testsupport::HttpGet(http, "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // A real port has no leading zero, so this text could only come from a line that still shows
    // the configured 0.
    EXPECT_EQ(service.Stdout().find("127.0.0.1:0"), std::string::npos) << service.Stdout();
}

// When opening fails, the start line still comes first, with the address as
// written.
TEST(WebService, APortLeftToTheSystemThatCannotBeOpenedIsNamedAsWritten) {
    Service::Options options;
    // ListenTCP4 restricts the listener to IPv4, which an IPv6 address can never satisfy; opening
    // therefore fails whatever the machine supports.
    options.conf = std::string(kDev) + "httpaddr = [::1]:0\nhttpport = 0\nListenTCP4 = true\n";
    options.add_listen = false;
    options.wait_listening = false;
    Service service(options);
    EXPECT_EQ(service.process().WaitExit(20s), 1);
    const std::string out = service.Stdout();
    // The escape byte that follows the address in the log pins the port to exactly 0; without it a
    // port such as 0123 would match as well.
    const std::size_t start = out.find("http server Running on http://[::1]:0\x1b");
    const std::size_t failure = out.find("listen:  listen tcp4 [::1]:0: address ::1: non-IPv4 address");
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(failure, std::string::npos) << out;
    EXPECT_LT(start, failure);
}

TEST(WebService, Ipv6AddressWithoutBracketsFailsToOpen) {
    Service::Options options;
    options.conf = std::string(kDev) + "httpaddr = ::1\nhttpport = 8080\n";
    options.add_listen = false;
    options.wait_listening = false;
    Service service(options);
    EXPECT_EQ(service.process().WaitExit(20s), 1);
    // Address and port are joined with a colon, so ::1 and 8080 become ::1:8080, where the port
    // can no longer be told from the address. The test above writes the address in brackets and
    // gets past this point.
    EXPECT_NE(service.Stdout().find("listen:  listen tcp: address ::1:8080: too many colons in address"),
              std::string::npos)
        << service.Stdout();
}

TEST(WebService, PlainHttpSwitchedOffStopsStartUp) {
    Service::Options options;
    options.conf = std::string(kProd) + "EnableHTTP = false\n";
    options.wait_listening = false;
    Service service(options);
    // Unlike a failed listen, which is looked for on standard output, this refusal is expected on
    // standard error.
    EXPECT_EQ(service.process().WaitExit(20s), 1);
    // The log file's directory may be missing here; its own line may come first.
    EXPECT_TRUE(service.Stderr().ends_with("EnableHTTP is false and HTTPS is not supported: nothing to serve\n"))
        << service.Stderr();
}

TEST(WebService, ServerTimeOutCutsAnIdleConnection) {
    Service service{std::string(kProd) + "ServerTimeOut = 1\n"};
    HttpClient client(service.port());
    // The request does not ask for a close, so the connection stays open after the answer and only
    // the idle limit can end it. The wait of 15s below leaves room for a slow machine.
    ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404);
    EXPECT_TRUE(client.WaitClosed(15s));
}

// Threads of a running process, read from /proc.
std::size_t threadCount(pid_t pid) {
    std::size_t count = 0;
    // The task directory holds one entry per thread. The iterator throws if the process is already
    // gone, so the caller must keep it running.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

TEST(WebService, IoThreadsSetsHowManyThreadsServe) {
    // Connections are spread over the I/O threads; each one must serve.
    Service one{std::string(kProd) + "ioThreads = 1\n"};
    Service three{std::string(kProd) + "ioThreads = 3\n"};
    Service invalid{std::string(kProd) + "ioThreads = many\n"};
    Service automatic{std::string(kProd)};
    for (Service* service : {&one, &three, &invalid}) {
        // Four connections are one more than the three threads asked for, so a thread that accepts
        // but does not serve has a chance to show up.
        for (int i = 0; i < 4; ++i) {
            const auto answer = testsupport::HttpGet(service->port(), "/nothing");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 404);
        }
    }
    // The process may have threads besides those for I/O, so totals are compared with each other:
    // going from 1 to 3 must add exactly 2.
    EXPECT_EQ(threadCount(three.process().pid()), threadCount(one.process().pid()) + 2);
    // Anything but a positive number leaves one thread per usable core.
    EXPECT_EQ(threadCount(invalid.process().pid()), threadCount(automatic.process().pid()));
}

TEST(WebService, TermSignalStopsInOrderWithStatus0) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Service service{std::string(kDev)};
        // This connection is kept open across the signal, so the stop has to close it and must not
        // wait for the client to leave.
        HttpClient client(service.port());
        ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Reading the answer first makes sure the request is finished before the signal, so its
        // record has to appear in the output.
        ASSERT_TRUE(client.Read());
        service.process().Signal(sig);
        // Status 0 shows that the signal was handled; a process killed by it would not exit
        // normally.
        EXPECT_EQ(service.process().WaitExit(20s), 0);
        EXPECT_TRUE(client.WaitClosed(5s));
        // The request record written before the stop reached the console.
        EXPECT_NE(service.Stdout().find("GET /nothing HTTP/1.1 404"), std::string::npos) << service.Stdout();
    }
}

}  // namespace

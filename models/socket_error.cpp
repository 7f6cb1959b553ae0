/*
 * Puts together one-line error texts by appending the parts in a fixed order. The overload that
 * takes an error code turns it into a cause with ErrorCause and passes that to the overload taking
 * finished text, so both share one layout.
 */
#include "models/socket_error.hpp"

#include <string>

#include <boost/asio/error.hpp>

#include "base/text.hpp"

namespace models {

base::Error SocketError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
                        std::string_view cause) {
    std::string text;
    // The separators take at most 6 bytes (two spaces, "->" and ": "), so 9 extra are enough for
    // the text to grow without a second allocation.
    text.reserve(op.size() + network.size() + local.size() + remote.size() + cause.size() + 9);
    text.append(op).append(" ").append(network);
    if (!local.empty()) {
        text.append(" ").append(local).append("->").append(remote);
    } else if (!remote.empty()) {
        text.append(" ").append(remote);
    }
    text.append(": ").append(cause);
    return base::Error{std::move(text)};
}

base::Error SocketError(std::string_view op, std::string_view network, std::string_view local, std::string_view remote,
                        std::string_view syscall, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return base::Error{"EOF"};
    std::string cause(syscall);
    if (!cause.empty()) cause += ": ";
    cause += ErrorCause(ec);
    return SocketError(op, network, local, remote, cause);
}

std::string ErrorCause(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    if (ec == error::host_not_found || ec == error::no_data) return "no such host";
    if (ec == error::host_not_found_try_again) return "temporary failure in name resolution";
    std::string text = ec.message();
    // System texts start with a capital ("Connection refused"); inside our
    // one-line errors they read as a continuation.
    base::LowerFirstLetter(text);
    // A code without a description still gives its number, so the text never ends in a bare colon.
    if (text.empty()) text = "error " + std::to_string(ec.value());
    return text;
}

}  // namespace models

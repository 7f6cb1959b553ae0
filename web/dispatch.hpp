// Dispatch: the single request handler the HTTP server calls for every
// request. It runs on the connection's own task and touches only the request's
// context plus state that is read-only once serving starts (settings, route
// trees, the error-handler table).
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "settings/framework.hpp"
#include "web/context.hpp"
#include "web/http/handler.hpp"

namespace web {

// Takes what dispatch needs of the framework settings: the run mode, the
// request-record, compression and failure-recovery switches, the server and
// application names. Start-up only, before serving; requests read the copy.
// Records in the combined layout turn on request ids (web/request_id.hpp)
// and the timing of Redis waits (web/upstream_wait.hpp).
// The filters dispatch runs around actions are a list of their own
// (web/filter.hpp).
void ConfigureDispatch(const settings::FrameworkSettings& framework);

// Answers the request in `ctx` (freshly reset by the pool, request filled in
// by the server). Never throws: failures during request handling are caught
// here and answered (or turned into kCloseWithoutAnswer).
boost::asio::awaitable<HandlerEnd> Dispatch(Context& ctx);

// Whether `method` is one of the sixteen accepted methods (upper case only).
bool IsAcceptedMethod(std::string_view method);

}  // namespace web

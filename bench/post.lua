-- POST /v1/contribution with an empty body; prints one machine-readable line at the end.
wrk.method = "POST"
wrk.body = ""
wrk.headers["Content-Length"] = "0"

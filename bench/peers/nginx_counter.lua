-- The counter's two actions for the nginx+Lua peer of the benchmark:
-- POST /v1/contribution runs INCR and GET /v1/second runs GET on the
-- counter's key, and both answer the service's JSON envelope with its
-- Content-Type. A success and a missing key carry the service's exact body;
-- any other failure answers 500 in the same envelope with the driver's text.
-- Each worker keeps its own pool of Redis connections (set_keepalive), so a
-- request borrows one instead of dialling.
-- Debian's lua-nginx-redis installs the resty redis driver under this name.
local redis = require "nginx.redis"

local M = {}

local KEY = "hi:mirevol"
local POOL_SIZE = 50          -- idle connections each worker keeps for reuse
local IDLE_MS = 60000         -- how long one may stay idle in the pool
local TIMEOUT_MS = 1000

local host, port

function M.configure(redis_host, redis_port)
    host, port = redis_host, redis_port
end

local function escape(text)
    return (string.gsub(text, '[%c"\\]', function(c)
        if c == '"' or c == "\\" then return "\\" .. c end
        return string.format("\\u%04x", string.byte(c))
    end))
end

-- Content-Length is set by hand: without it nginx would answer chunked,
-- which the service never does.
local function answer(status, s, m, d)
    local body = '{"s":' .. s .. ',"m":"' .. escape(m) .. '","d":' .. d .. '}'
    ngx.status = status
    ngx.header["Content-Type"] = "application/json; charset=utf-8"
    ngx.header["Content-Length"] = #body
    ngx.print(body)
end

local function fail(text)
    answer(500, 5, text, "[]")
end

-- command: "incr" or "get", the driver's method names.
function M.serve(command)
    local red = redis:new()
    red:set_timeout(TIMEOUT_MS)
    local ok, err = red:connect(host, port)
    if not ok then return fail(err) end
    local value
    value, err = red[command](red, KEY)
    if not value then
        -- A failed round trip may leave a reply behind: never pool that connection.
        red:close()
        return fail(err)
    end
    red:set_keepalive(IDLE_MS, POOL_SIZE)
    if value == ngx.null then return fail("redis: nil reply") end
    value = tostring(value)
    if not string.match(value, "^%-?%d+$") then return fail("unexpected reply: " .. value) end
    answer(200, 1, "success", value)
end

return M

-- POST /v1/contribution with a fresh Idempotency-Key on every request, so
-- that each one counts (none is a replay), also over repeated runs.
math.randomseed(os.time())
local prefix = os.time() .. "-" .. math.random(1000000000) .. "-"
local sent = 0
request = function()
  sent = sent + 1
  return wrk.format("POST", nil, { ["Content-Length"] = "0", ["Idempotency-Key"] = prefix .. sent }, "")
end

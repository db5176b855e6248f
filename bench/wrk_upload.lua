-- wrk script: durable uploads of a small sealed secret. Each thread keeps
-- the ids it was given in ids-N.txt beside the script's working folder, for
-- the open run, and counts its 201 answers.
local counter = 0
local threads = {}

function setup(thread)
  thread:set("n", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  created = 0
  ids = io.open(string.format("%s/ids-%d.txt", args[1], n), "w")
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = '{"available_in":0,"burn":false,"ciphertext":"' .. string.rep("QUJD", 20) ..
             '","expires_in":3600,"max_views":1}'
end

function response(status, headers, body)
  if status == 201 then
    created = created + 1
    ids:write(string.match(body, '"id":"([^"]+)"'), "\n")
    ids:flush()
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("created") end
  io.write(string.format("ok %d %d\n", total, summary.duration))
end

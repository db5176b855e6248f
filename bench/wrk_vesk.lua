-- wrk script for vesk-server's throughput. Arguments after "--": a folder
-- for the ids, then "upload", or "open" and the base path.
--   upload: durable uploads of a small sealed secret; each thread keeps the
--           ids it is given in ids-N.txt in the folder.
--   open:   opens of those secrets, each once.
-- Each thread counts the answers that did what was asked (201 or 200); the
-- run prints "ok COUNT MICROSECONDS MISSES".
local counter = 0
local threads = {}

function setup(thread)
  thread:set("n", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  completed, missed = 0, 0
  folder, mode = args[1], args[2]
  if mode == "upload" then
    ids = io.open(string.format("%s/ids-%d.txt", folder, n), "w")
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/json"
    wrk.body = '{"available_in":0,"burn":false,"ciphertext":"' .. string.rep("QUJD", 20) ..
               '","expires_in":3600,"max_views":1}'
  else
    paths = {}
    local file = io.open(string.format("%s/ids-%d.txt", folder, n), "r")
    for id in file:lines() do table.insert(paths, args[3] .. "/api/open/" .. id) end
    file:close()
    next = 1
  end
end

function request()
  if mode == "upload" then return wrk.format() end
  local path = paths[next]
  if path == nil then
    -- Out of secrets: ask again for the first, which is gone by now, and
    -- count the miss so the run can be told to be too long.
    missed = missed + 1
    path = paths[1]
  end
  next = next + 1
  return wrk.format("POST", path, {["Content-Length"] = "0"})
end

function response(status, headers, body)
  if mode == "upload" and status == 201 then
    completed = completed + 1
    ids:write(string.match(body, '"id":"([^"]+)"'), "\n")
    ids:flush()
  elseif mode == "open" and status == 200 then
    completed = completed + 1
  end
end

function done(summary, latency, requests)
  local total, misses = 0, 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("completed")
    misses = misses + thread:get("missed")
  end
  io.write(string.format("ok %d %d %d\n", total, summary.duration, misses))
end

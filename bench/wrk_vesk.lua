-- wrk script for vesk-server's throughput. Arguments after "--": a folder
-- for the ids, then "get", "upload", or "open" and the base path.
--   get:    the URL given to wrk, asked for again and again (/healthz).
--   upload: durable uploads of a small sealed secret; each thread keeps the
--           ids it is given in ids-N.txt in the folder.
--   open:   opens of those secrets, each once, in both steps: the answer
--           under its lease, then the key for its ticket, on the same
--           connection (wrk asks each connection for its next request
--           after the answer to the last).
-- Each thread counts what did what was asked (a get answered 200, an upload
-- answered 201, a key released with 200); the run prints "ok COUNT MICROSECONDS MISSES".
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
  if mode == "get" then
    return
  elseif mode == "upload" then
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

-- Tickets of answers whose key is still to be asked for, with their paths.
local pending = {}

function request()
  if mode ~= "open" then return wrk.format() end
  local waiting = table.remove(pending)
  if waiting ~= nil then
    return wrk.format("POST", waiting.path, {["Content-Length"] = "0", ["Vesk-Open-Ticket"] = waiting.ticket})
  end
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
  if mode == "get" and status == 200 then
    completed = completed + 1
  elseif mode == "upload" and status == 201 then
    completed = completed + 1
    ids:write(string.match(body, '"id":"([^"]+)"'), "\n")
    ids:flush()
  elseif mode == "open" and status == 200 then
    local ticket = headers["Vesk-Open-Ticket"]
    if ticket ~= nil then
      -- Connections take turns, so the answer names where its key is.
      table.insert(pending, {path = headers["Vesk-Key-Path"], ticket = ticket})
    else
      completed = completed + 1
    end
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

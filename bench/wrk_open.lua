-- wrk script: opens of the secrets that wrk_upload.lua stored, each once,
-- counting the 200 answers.
local counter = 0
local threads = {}

function setup(thread)
  thread:set("n", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  opened = 0
  paths = {}
  local file = io.open(string.format("%s/ids-%d.txt", args[1], n), "r")
  for id in file:lines() do table.insert(paths, args[2] .. "/api/open/" .. id) end
  file:close()
  next = 1
end

function request()
  local path = paths[next]
  if path == nil then
    -- Out of secrets: ask again for the first, which is gone by now, and
    -- count the miss so the run can be told to be too long.
    missed = (missed or 0) + 1
    path = paths[1]
  end
  next = next + 1
  return wrk.format("POST", path, {["Content-Length"] = "0"})
end

function response(status, headers, body)
  if status == 200 then opened = opened + 1 end
end

function done(summary, latency, requests)
  local total, misses = 0, 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("opened")
    misses = misses + (thread:get("missed") or 0)
  end
  io.write(string.format("ok %d %d %d\n", total, summary.duration, misses))
end

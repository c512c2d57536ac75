-- wrk: GET /v1/tasks/:id as the benchmark's device (BENCH_TOKEN), a random task among
-- BENCH_TASKS, as get_request.sql reads them.
local headers = { ["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN") }
local tasks = tonumber(os.getenv("BENCH_TASKS"))

function setup(thread)
  thread:set("seed", math.random(1, 1000000))
end

function init(args)
  math.randomseed(seed)
end

function request()
  return wrk.format("GET", string.format("/v1/tasks/VT-%04d", math.random(1, tasks)), headers)
end

-- wrk: GET /v1/events as the benchmark's device (BENCH_TOKEN): a page of BENCH_PAGE_LIMIT events
-- at a random page boundary among BENCH_PAGES, as page_request.sql reads them.
local headers = { ["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN") }
local limit = tonumber(os.getenv("BENCH_PAGE_LIMIT"))
local pages = tonumber(os.getenv("BENCH_PAGES"))

function setup(thread)
  thread:set("seed", math.random(1, 1000000))
end

function init(args)
  math.randomseed(seed)
end

function request()
  local after = math.random(0, pages - 1) * limit
  return wrk.format("GET", string.format("/v1/events?after=%d&limit=%d", after, limit), headers)
end

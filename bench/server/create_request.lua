-- wrk: POST /v1/tasks as the benchmark's device (BENCH_TOKEN), the body of create_request.sql.
wrk.method = "POST"
wrk.path = "/v1/tasks"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"title":"bench task","body":"body","source":"bench"}'

-- wrk script: one POST of a prepared chat-completion body.
--   BRENVIK_BENCH_BODY    file holding the JSON body
--   BRENVIK_BENCH_BYPASS  "1" adds the bypass header
local f = assert(io.open(os.getenv("BRENVIK_BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench-placeholder"
if os.getenv("BRENVIK_BENCH_BYPASS") == "1" then
  wrk.headers["X-Brenvik-Bypass"] = "true"
end

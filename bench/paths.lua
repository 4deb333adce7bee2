-- wrk request generator: cycles through the request targets listed, one a
-- line, in the file named by QUILLON_BENCH_PATHS, so wrk asks the filter
-- service the same questions as the other clients.
local paths = {}
for line in io.lines(os.getenv("QUILLON_BENCH_PATHS")) do
   paths[#paths + 1] = line
end
local next_path = 0

request = function()
   next_path = next_path % #paths + 1
   return wrk.format("GET", paths[next_path])
end

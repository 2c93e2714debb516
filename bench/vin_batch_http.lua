-- wrk script: POST /v1/vin/decode with the VINs of VIN_FILE as one batch and a
-- bearer token; a VIN per item, so VINs/s = requests/s x the file's VINs.
local vins = {}
for line in io.lines(os.getenv("VIN_FILE")) do
  if #line > 0 then vins[#vins + 1] = '"' .. line .. '"' end
end
local body = '{"vins":[' .. table.concat(vins, ",") .. ']}'
wrk.method = "POST"
wrk.path = "/v1/vin/decode"
wrk.body = body
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("TOKEN")
done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  io.write(string.format("batch of %d VINs: %.1f batches/s, %.0f VINs/s, errors %d\n", #vins,
    summary.requests / secs, summary.requests * #vins / secs, summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end

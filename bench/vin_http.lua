-- wrk script: GET /v1/vin/decode/<vin> over the VINs in VIN_FILE with a bearer token.
local vins = {}
local token = os.getenv("TOKEN")
for line in io.lines(os.getenv("VIN_FILE")) do
  if #line > 0 then vins[#vins + 1] = line end
end
local i = 0
request = function()
  i = i % #vins + 1
  return wrk.format("GET", "/v1/vin/decode/" .. vins[i], { ["Authorization"] = "Bearer " .. token })
end

-- wrk script for bench/upnp_load.sh: every request is an AVTransport
-- GetPositionInfo SOAP call, as a control point polling the position sends it.
--   wrk -c 8 -d 20s -s bench/upnp_position.lua http://127.0.0.1:PORT/renderer/AVTransport
-- At the end one line "upnp-load: key=value ..." carries the figures for the
-- driver (bench/upnp_bench.py); latencies are in microseconds.

wrk.method = "POST"
wrk.headers["Content-Type"] = 'text/xml; charset="utf-8"'
wrk.headers["SOAPACTION"] = '"urn:schemas-upnp-org:service:AVTransport:1#GetPositionInfo"'
wrk.body = '<?xml version="1.0" encoding="utf-8"?>' ..
  '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" ' ..
  's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' ..
  '<u:GetPositionInfo xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">' ..
  '<InstanceID>0</InstanceID></u:GetPositionInfo></s:Body></s:Envelope>'

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "upnp-load: requests=%d duration_us=%d bytes=%d connect=%d read=%d write=%d status=%d timeout=%d " ..
    "mean_us=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d\n",
    summary.requests, summary.duration, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout,
    latency.mean, latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max))
end

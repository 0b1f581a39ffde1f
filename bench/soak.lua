-- wrk script for bench/vcamd_soak.sh: a mix of requests, every answer checked.
--
--   wrk -t64 -c64 -s bench/soak.lua URL -- DATA_DIR PORT
--
-- Run with one connection per thread: wrk does not say which connection an answer came on, so
-- only then does each answer belong to the request made just before it.

dofile(debug.getinfo(1, "S").source:match("^@(.-)[^/]*$") .. "lib.lua")

local kinds = {
  { "GetDeviceInformation", "/onvif/device_service", "get_device_information.xml",
    "<SerialNumber>SN-12345678</SerialNumber>" },
  { "GetSystemDateAndTime", "/onvif/device_service", "get_system_date_and_time.xml",
    "<GetSystemDateAndTimeResponse" },
  { "GetCapabilities", "/onvif/device_service", "get_capabilities.xml",
    "<GetCapabilitiesResponse" },
  { "GetStatus", "/onvif/ptz_service", "get_status.xml", "<tt:MoveStatus>" },
  { "GetProfiles", "/onvif/media_service", "get_profiles.xml", "<Profiles token=\"profile_2\"" },
  { "AbsoluteMove", "/onvif/ptz_service", "absolute_move.xml", "<AbsoluteMoveResponse" },
  { "RelativeMove", "/onvif/ptz_service", "relative_move.xml", "<RelativeMoveResponse" },
  { "Stop", "/onvif/ptz_service", "stop.xml", "<StopResponse" },
  -- video_source_0 is never set, so it keeps its first settings.
  { "GetImagingSettings", "/onvif/imaging_service", "get_imaging_settings.xml",
    "<tt:Brightness>50</tt:Brightness>" },
  { "SetImagingSettings", "/onvif/imaging_service", "set_imaging_settings.xml",
    "<SetImagingSettingsResponse" },
  { "GetSnapshotUri", "/onvif/media_service", "get_snapshot_uri.xml", nil },
  { "GetStreamUri", "/onvif/media_service", "get_stream_uri.xml",
    "<tt:Uri>rtsp://127.0.0.1:8554/stream0</tt:Uri>" },
}

local kSoapType = "application/soap+xml; charset=utf-8"

-- Per thread counts, read back by done(), are globals such as good_3 (good answers of the third
-- kind): thread:get carries numbers safely, but each table it copies leaves the thread's Lua stack
-- one short, which soon corrupts it.
local function count(what, k)
  local name = what .. "_" .. k
  _G[name] = _G[name] + 1
end

local requests = {}
local next_kind = 1
local pending = nil

function init(args)
  local dir, port = args[1], args[2]
  kinds[11][4] = "<tt:Uri>http://127.0.0.1:" .. port .. "/onvif/snapshot?profile=profile_2</tt:Uri>"
  for i, k in ipairs(kinds) do
    requests[i] = wrk.format("POST", k[2], { ["Content-Type"] = "application/soap+xml" },
      read_file(dir .. "/" .. k[3]))
    for _, what in ipairs({ "sent", "good", "wrong", "failed" }) do _G[what .. "_" .. i] = 0 end
  end
  -- Threads start at different kinds, so that every kind is always in the mix.
  next_kind = (id - 1) % #kinds + 1
end

function request()
  pending = next_kind
  next_kind = next_kind % #kinds + 1
  count("sent", pending)
  return requests[pending]
end

function response(status, headers, body)
  local k = pending
  pending = nil
  if k == nil then return end
  if status ~= 200 then
    count("failed", k)
  elseif headers["Content-Type"] ~= kSoapType or not body:find(kinds[k][4], 1, true) then
    count("wrong", k)
  else
    count("good", k)
  end
end

function done(summary, latency)
  local total = { sent = 0, good = 0, wrong = 0, failed = 0 }
  io.write(string.format("\n%-22s %10s %10s %10s %10s\n", "request", "sent", "good", "wrong",
    "non-200"))
  for i, k in ipairs(kinds) do
    local s, g, w, f = 0, 0, 0, 0
    for _, t in ipairs(threads) do
      s = s + t:get("sent_" .. i)
      g = g + t:get("good_" .. i)
      w = w + t:get("wrong_" .. i)
      f = f + t:get("failed_" .. i)
    end
    io.write(string.format("%-22s %10d %10d %10d %10d\n", k[1], s, g, w, f))
    total.sent, total.good = total.sent + s, total.good + g
    total.wrong, total.failed = total.wrong + w, total.failed + f
  end
  io.write(string.format("%-22s %10d %10d %10d %10d\n", "total", total.sent, total.good,
    total.wrong, total.failed))
  io.write(string.format("still in flight when the run stopped: %d\n",
    total.sent - total.good - total.wrong - total.failed))
  local e = summary.errors
  local socket_errors = e.connect + e.read + e.write + e.timeout
  io.write(string.format("answers %d in %.1f s (%.0f per second), p50 %.2f ms, p99 %.2f ms\n",
    summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
  io.write(string.format("socket errors: connect %d, read %d, write %d, timeout %d\n", e.connect,
    e.read, e.write, e.timeout))
  io.write(string.format("SOAK errors=%d wrong=%d\n", total.failed + socket_errors, total.wrong))
end

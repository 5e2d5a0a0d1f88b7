-- Runs VORNA on a stereo track in a headless Ardour session: the "None (Dummy)"
-- backend feeds its "Sine Wave" input through the plug-in for a while, then the
-- script reports what Ardour saw. Driven by test_ardour.py, and by the bench's
-- "daw idle cost", which also runs it with VORNA_INSERT=0: the same session
-- without the plug-in, as the reference.

local dir = os.getenv("VORNA_SESSION_DIR")
local seconds = tonumber(os.getenv("VORNA_SECONDS") or "5")

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
backend:set_device_name("Sine Wave")
backend:set_sample_rate(48000)
backend:set_buffer_size(512)

local s = create_session(dir, "vorna", 48000)
assert(s, "no session")

local tracks = s:new_audio_track(2, 2, nil, 1, "vorna", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true)
local track = tracks:front()

if os.getenv("VORNA_INSERT") ~= "0" then
    local proc = ARDOUR.LuaAPI.new_plugin(s, "VORNA", ARDOUR.PluginType.VST3, "")
    assert(not proc:isnil(), "VORNA not found")
    track:add_processor_by_index(proc, 0, nil, true)

    local insert = proc:to_insert()
    local plugin = insert:plugin(0)
    print("VORNA name " .. plugin:name())
    print("VORNA maker " .. plugin:maker())
    print("VORNA category " .. plugin:get_info().category)
    print("VORNA inputs " .. insert:input_streams():n_audio())
    print("VORNA outputs " .. insert:output_streams():n_audio())
end

-- Live input through the track, so the plug-in processes the backend's sine.
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
s:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
print("VORNA rolling")
io.stdout:flush()

for i = 1, seconds * 4 do
    ARDOUR.LuaAPI.usleep(250000)
    print(string.format("VORNA meter %.1f", track:peak_meter():meter_level(0, ARDOUR.MeterType.MeterPeak)))
    io.stdout:flush()
end

print("VORNA done")
io.stdout:flush()
close_session()
quit()

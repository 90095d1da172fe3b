#!/usr/bin/env bash
# The station's main job on a synthetic night: generates a seeded sky clip
# (a few meteors, an aircraft, a flash), writes a demo configuration, scans
# the clip with the shipped FFmpeg camera plug-in and lists the saved events
# beside the scripted meteors. Argument: the build folder (built by `make build`).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
demo="$build/demo"

rm -rf "$demo"
mkdir -p "$demo"
"$build/tools/ov_demo_sky" generate "$demo"

# Paths in the configuration are relative to its own folder; the plug-ins
# come from the program's folder.
cat > "$demo/config.json" <<'JSON'
{
  "data": "events",
  "db": "ov.db",
  "cameras": [
    {"id": 1, "name": "demo", "fovHorizDeg": 90.0}
  ]
}
JSON

# The same events in the browser: camera mode without cameras serves the web
# interface over the demo's database, on this machine only.
cat > "$demo/web.json" <<'JSON'
{
  "data": "events",
  "db": "ov.db",
  "webaddr": "127.0.0.1",
  "webport": 8080
}
JSON

echo
echo "== orvanta -c $demo/config.json -f sky.mp4   (in $demo)"
status=0
(cd "$demo" && "$build/bin/orvanta" -c "$demo/config.json" -f sky.mp4) || status=$?
echo
"$build/tools/ov_demo_sky" report "$demo" "$demo/ov.db"
echo "Events under $demo/events, log in $demo/ov_log.txt"
echo "To browse them: (cd $demo && ../bin/orvanta -c web.json), then open http://127.0.0.1:8080/ (Ctrl-C ends it)"
exit $status

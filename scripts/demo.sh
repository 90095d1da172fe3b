#!/usr/bin/env bash
# Runs the station's main job on the bundled default. Argument: build folder.
set -euo pipefail
build=${1:-build}
"$build/bin/orvanta" --version

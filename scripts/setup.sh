#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Only what is missing is installed; on a machine that has it all this
# returns at once without touching the network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libsqlite3-dev sqlite3 libspdlog-dev libfmt-dev nlohmann-json3-dev libcxxopts-dev
  libcpp-httplib-dev libbrotli-dev zlib1g-dev libzstd-dev libconcurrentqueue-dev libreaderwriterqueue-dev
  libmimalloc-dev libstb-dev libastrometry-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libpng-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libgtest-dev libgmock-dev libbenchmark-dev liberfa-dev
  exfat-fuse exfatprogs
  ffmpeg fonts-wqy-zenhei
  chromium
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"

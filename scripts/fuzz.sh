#!/usr/bin/env bash
# First scans the demo's sky clip with the station built by clang with its
# address and undefined-behaviour sanitizers (clang's sanitizers flag faults
# in the frame path that GCC's do not), then runs every libFuzzer program of
# the fuzz build for a while, each from its kept inputs
# (tests/data/fuzz/<program>) and, for the image parsers, the hostile image
# files. Usage: scripts/fuzz.sh <build dir> <seconds per program>
set -euo pipefail
build=${1:?build dir}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
found=0

echo "== video scan under the sanitizers"
if ! bash "$root/scripts/demo.sh" "$build" >"$build/fuzz-scan.log" 2>&1; then
  tail -n 30 "$build/fuzz-scan.log"
  echo "   the sanitized scan failed (see $build/fuzz-scan.log)"
  exit 1
fi
grep -E "^Saved events|scripted meteors saved" "$build/fuzz-scan.log" | sed "s/^/   /" || true
for fuzzer in "$build"/fuzz/bin/fuzz_*; do
  name=$(basename "$fuzzer")
  corpus=$build/fuzz/corpus/$name
  artifacts=$build/fuzz/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  seeds=("$root/tests/data/fuzz/$name")
  options=(-max_len=65536)
  case $name in
    fuzz_image | fuzz_mjpeg) seeds+=("$root/tests/data/bad-input") ;;
    # Each web input takes a round trip and a quiet wait, so that few runs
    # would pass before libFuzzer let inputs grow: long heads, bodies and
    # chunked framing are tried from the start, up to past the largest
    # request the server takes whole (two heads and a body).
    fuzz_web) options=(-max_len=131072 -len_control=0) ;;
  esac
  if [[ -f $root/tests/data/fuzz/$name.dict ]]; then
    options+=(-dict="$root/tests/data/fuzz/$name.dict")
  fi
  echo "== $name: $seconds s"
  # Each program gets a few GiB at most: a parser that asks for more on
  # small input is a finding, not a host to be exhausted.
  "$fuzzer" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 "${options[@]}" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 2>"$build/fuzz/$name.log" || true
  tail -n 12 "$build/fuzz/$name.log" | grep -E "^(stat::|==|SUMMARY|Done)" || true
  if compgen -G "$artifacts/*" >/dev/null; then
    echo "   findings in $artifacts (see $build/fuzz/$name.log)"
    found=1
  fi
done
exit $found

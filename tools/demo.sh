#!/usr/bin/env bash
# Runs the server on this machine against the simulated receiver, which plays
# the demo's sample services (demo/receiver.table, demo/sample*.ts) into FIFOs
# that stand in for the DVB demux devices. Builds what it needs, prints the
# URLs to open in a player and runs until Ctrl-C, which stops both.
#
#   tools/demo.sh
#
# Settings (environment):
#   DVBSU_DEMO_BUILD           build folder (default: build/ in the repository)
#   DVBSU_DEMO_CONTROL_PORT    HTTP, RTSP and control port (default 8554)
#   DVBSU_DEMO_STREAM_PORT     stream port (default 8345)
#   DVBSU_DEMO_DISCOVERY_PORT  discovery port, UDP (default 8600)
#   DVBSU_DEMO_VERBOSE         the server's log level (default 16)
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DVBSU_DEMO_BUILD:-$repo/build}
control_port=${DVBSU_DEMO_CONTROL_PORT:-8554}
stream_port=${DVBSU_DEMO_STREAM_PORT:-8345}
discovery_port=${DVBSU_DEMO_DISCOVERY_PORT:-8600}
verbose=${DVBSU_DEMO_VERBOSE:-16}
table=$repo/demo/receiver.table

say() { printf '%s\n' "$*"; }
die() { printf 'demo.sh: %s\n' "$*" >&2; exit 1; }

# --- build: the server, the simulated receiver and the demux ioctl library
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_TOOLCHAIN_FILE:' "$build/CMakeCache.txt"; then
    die "$build is a cross build; set DVBSU_DEMO_BUILD to a native build folder"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    say "Configuring $build ..."
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null ||
        die "cmake configure failed (needs CMake 3.20, a C++20 compiler, GoogleTest and Python 3)"
fi
say "Building dvbsu, simrecv and libfakedmx.so in $build ..."
cmake --build "$build" --target dvbsu simrecv fakedmx -j "$(nproc 2>/dev/null || echo 2)" >/dev/null ||
    die "build failed (run: cmake --build $build --target dvbsu simrecv fakedmx)"
dvbsu=$build/dvbsu
simrecv=$build/tests/doubles/simrecv
fakedmx=$build/tests/doubles/libfakedmx.so
for f in "$dvbsu" "$simrecv" "$fakedmx"; do
    [ -e "$f" ] || die "$f was not built"
done

# --- the services: REF and sample file of each table line
refs=()
files=()
while IFS=$'\t' read -r ref _mode _arg feed; do
    case $ref in ''|'#'*) continue ;; esac
    refs+=("$ref")
    file=${feed#file:}
    files+=("${file%@*}")
done <"$table"
[ ${#refs[@]} -gt 0 ] || die "no services in $table"
for f in "${files[@]}"; do
    if [ ! -f "$repo/demo/$f" ]; then
        say "demo/$f is missing; making the samples with ffmpeg ..."
        "$repo/tools/make-sample.sh" >/dev/null
        break
    fi
done

# --- run
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dvbsu-demo.XXXXXX")
receiver_pid=
server_pid=

stop() {
    trap - EXIT INT TERM
    set +e
    [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null
    [ -n "$receiver_pid" ] && kill -TERM "$receiver_pid" 2>/dev/null
    for pid in $server_pid $receiver_pid; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap stop EXIT
trap 'say ""; say "Stopping."; exit 0' INT TERM

# The demux FIFOs, and an empty folder for HTTP file requests (nothing of
# this machine is served).
mkdir "$tmp/adapter" "$tmp/www"
for n in 0 1 2 3; do
    mkfifo "$tmp/adapter/demux$n"
done

"$simrecv" -l 127.0.0.1:0 -t "$table" -g "$tmp/receiver.log" -a "$tmp/adapter" \
    -P "$tmp/receiver.port" </dev/null >"$tmp/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/receiver.port" ] && break
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$tmp/receiver.port" ] || { cat "$tmp/receiver.out" >&2; die "the simulated receiver did not start"; }
receiver_port=$(cat "$tmp/receiver.port")

LD_PRELOAD=$fakedmx "$dvbsu" -p "$control_port" -s "$stream_port" -d "$discovery_port" \
    -r "127.0.0.1:$receiver_port" -a "$tmp/adapter" -w "$tmp/www" -v "$verbose" \
    </dev/null >"$tmp/dvbsu.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q "Server-listen() at $stream_port " "$tmp/dvbsu.log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "Server-listen() at $stream_port " "$tmp/dvbsu.log"; then
    cat "$tmp/dvbsu.log" >&2
    die "the server did not start; is port $control_port or $stream_port taken? Set DVBSU_DEMO_CONTROL_PORT / DVBSU_DEMO_STREAM_PORT / DVBSU_DEMO_DISCOVERY_PORT."
fi

base=http://127.0.0.1:$control_port

say ""
say "dvbsu is running: HTTP and RTSP on port $control_port, stream port $stream_port, discovery on UDP $discovery_port."
say "The simulated receiver loops the demo's samples (a test pattern and a tone, 15 s):"
for i in "${!refs[@]}"; do
    say "  service $((i + 1)): ${refs[$i]}  (demo/${files[$i]})"
done
say ""
say "Open a service in a player:"
say "  ffplay '$base/?ref=${refs[0]}'"
say "  mpv '$base/?ref=${refs[0]}'"
say "  vlc '$base/?ref=${refs[0]}'"
if [ ${#refs[@]} -gt 1 ]; then
    say "  ffplay '$base/?ref=${refs[1]}'"
    say "Both services in one player, to zap between them (mpv: > and <; VLC: n and p):"
    say "  mpv '$base/?ref=${refs[0]}' '$base/?ref=${refs[1]}'"
    say "  vlc '$base/?ref=${refs[0]}' '$base/?ref=${refs[1]}'"
fi
say "Two viewers share one service: open the same URL in a second player."
say ""
say "Standard RTSP (RTP over TCP or UDP), for ffplay, mpv, VLC and GStreamer:"
say "  ffplay -rtsp_transport tcp 'rtsp://127.0.0.1:$control_port/rtp/?ref=${refs[0]}'"
say "  vlc 'rtsp://127.0.0.1:$control_port/rtp/?ref=${refs[0]}'"
say "  gst-launch-1.0 playbin uri='rtsp://127.0.0.1:$control_port/rtp/?ref=${refs[0]}'"
say "The receivers' own RTSP (the stream in interleaved frames on the RTSP connection), with the tests' client:"
say "  python3 $repo/tests/e2e/rtsp_client.py 'rtsp://127.0.0.1:$control_port/?ref=${refs[0]}' -s 10 -o /tmp/rtsp.ts"
say "Record ten seconds:  ffmpeg -i '$base/?ref=${refs[0]}' -t 10 -c copy /tmp/demo.ts"
say "Discovery:           echo hello | socat - UDP:127.0.0.1:$discovery_port"
say "Logs:                tail -f $tmp/dvbsu.log $tmp/receiver.log"
say ""
say "Ctrl-C stops the server and the simulated receiver."

# Until Ctrl-C, or until one of the two ends by itself.
set +e
wait -n "$server_pid" "$receiver_pid"
rc=$?
set -e
if [ "$rc" -eq 0 ]; then
    say "Stopped."  # both end with status 0 only when asked to
    exit 0
fi
if kill -0 "$server_pid" 2>/dev/null; then
    say "demo.sh: the simulated receiver ended (status $rc):" >&2
    tail -n 20 "$tmp/receiver.out" >&2
else
    say "demo.sh: the server ended (status $rc):" >&2
    tail -n 20 "$tmp/dvbsu.log" >&2
fi
exit 1

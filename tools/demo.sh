#!/usr/bin/env bash
# Runs the server on this machine against the simulated receiver, which plays
# the demo's sample services (demo/receiver.table, demo/sample*.ts) into FIFOs
# that stand in for the DVB demux devices. Builds what it needs in its own
# folder, prints the URLs to open in a player and runs until Ctrl-C, which
# stops both.
#
#   tools/demo.sh
#   DVBSU_DEMO_SECONDS=20 tools/demo.sh   # a check: runs 20 s, exits 0 when healthy
#
# With DVBSU_DEMO_SECONDS=N it reads a few seconds of every service over HTTP
# with ffprobe (each read bounded), runs until N seconds have passed since
# the server started, stops both programs and exits 0 only when every
# service decoded and neither program ended by itself.
#
# Settings (environment):
#   DVBSU_DEMO_BUILD           build folder (default: build-demo/ in the
#                              repository; never the tests' build/)
#   DVBSU_DEMO_CONTROL_PORT    HTTP, RTSP and control port (default 8554)
#   DVBSU_DEMO_STREAM_PORT     stream port (default 8345)
#   DVBSU_DEMO_DISCOVERY_PORT  discovery port, UDP (default 8600)
#   DVBSU_DEMO_VERBOSE         the server's log level (default 16)
#   DVBSU_DEMO_SECONDS         run this long, check, stop (default: until Ctrl-C)
#
# The logs of the last run stay in BUILD/demo-logs/ (dvbsu.log, receiver.log,
# receiver.out); each run begins them afresh.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${DVBSU_DEMO_BUILD:-$repo/build-demo}
control_port=${DVBSU_DEMO_CONTROL_PORT:-8554}
stream_port=${DVBSU_DEMO_STREAM_PORT:-8345}
discovery_port=${DVBSU_DEMO_DISCOVERY_PORT:-8600}
verbose=${DVBSU_DEMO_VERBOSE:-16}
seconds=${DVBSU_DEMO_SECONDS:-}
table=$repo/demo/receiver.table
# Seconds of each service that the check reads, and its bound for one read.
check_read=3
check_limit=30

say() { printf '%s\n' "$*"; }
die() { printf 'demo.sh: %s\n' "$*" >&2; exit 1; }

case $seconds in
'') ;;
*[!0-9]* | 0*) die "DVBSU_DEMO_SECONDS must be a whole number of seconds above 0, not '$seconds'" ;;
esac
if [ -n "$seconds" ] && ! command -v ffprobe >/dev/null; then
    die "DVBSU_DEMO_SECONDS checks the services with ffprobe, which is not installed (Debian: ffmpeg)"
fi

# --- build: the server, dvbtune, the simulated receiver and the demux ioctl library
if [ -f "$build/CMakeCache.txt" ] && grep -q '^CMAKE_TOOLCHAIN_FILE:' "$build/CMakeCache.txt"; then
    die "$build is a cross build; set DVBSU_DEMO_BUILD to a native build folder"
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
    say "Configuring $build ..."
fi
# Configured every time with what the demo needs (a folder that another
# command configured otherwise is set right again); the doubles come with
# the tests' part of the tree.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDVBSU_TESTS=ON >/dev/null ||
    die "cmake configure failed (needs CMake 3.20, a C++20 compiler and Python 3)"
say "Building dvbsu, dvbtune, simrecv and libfakedmx.so in $build ..."
cmake --build "$build" --target dvbsu dvbtune simrecv fakedmx -j "$(nproc 2>/dev/null || echo 2)" >/dev/null ||
    die "build failed (run: cmake --build $build --target dvbsu dvbtune simrecv fakedmx)"
dvbsu=$build/dvbsu
dvbtune=$build/tools/dvbtune
simrecv=$build/tests/doubles/simrecv
fakedmx=$build/tests/doubles/libfakedmx.so
for f in "$dvbsu" "$dvbtune" "$simrecv" "$fakedmx"; do
    [ -e "$f" ] || die "$f was not built"
done

# The PIDs of a table line's PID line (+N:1f4:pmt,1f5:video,...), in decimal
# and separated by commas as dvbtune's -P takes them.
pids_of() { # PIDLINE
    local line=${1%%\\n*} out='' e els
    line=${line#+*:}
    IFS=, read -ra els <<<"$line"
    for e in "${els[@]}"; do
        out+=${out:+,}$((16#${e%%:*}))
    done
    printf '%s\n' "$out"
}

# --- the services: REF, PIDs and sample file of each table line
refs=()
pids=()
files=()
while IFS=$'\t' read -r ref _mode arg feed; do
    case $ref in ''|'#'*) continue ;; esac
    refs+=("$ref")
    pids+=("$(pids_of "$arg")")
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
# The FIFOs and the empty file folder are temporary; the logs stay.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/dvbsu-demo.XXXXXX")
logs=$build/demo-logs
mkdir -p "$logs"
: >"$logs/dvbsu.log"
: >"$logs/receiver.log"
: >"$logs/receiver.out"
receiver_pid=
server_pid=

# Stops both programs (SIGINT and SIGTERM, SIGKILL after 5 s) and removes
# the temporary folder; stopped_clean is 0 when one did not end with status 0.
stopped_clean=1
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
        wait "$pid" 2>/dev/null || stopped_clean=0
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

"$simrecv" -m real -l 127.0.0.1:0 -t "$table" -g "$logs/receiver.log" -a "$tmp/adapter" \
    -P "$tmp/receiver.port" </dev/null >"$logs/receiver.out" 2>&1 &
receiver_pid=$!
for _ in $(seq 100); do
    [ -s "$tmp/receiver.port" ] && break
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
done
[ -s "$tmp/receiver.port" ] || { cat "$logs/receiver.out" >&2; die "the simulated receiver did not start"; }
receiver_port=$(cat "$tmp/receiver.port")

LD_PRELOAD=$fakedmx "$dvbsu" -p "$control_port" -s "$stream_port" -d "$discovery_port" \
    -r "127.0.0.1:$receiver_port" -a "$tmp/adapter" -w "$tmp/www" -v "$verbose" \
    </dev/null >"$logs/dvbsu.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    grep -q "Server-listen() at $stream_port " "$logs/dvbsu.log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q "Server-listen() at $stream_port " "$logs/dvbsu.log"; then
    cat "$logs/dvbsu.log" >&2
    die "the server did not start; is port $control_port or $stream_port taken? Set DVBSU_DEMO_CONTROL_PORT / DVBSU_DEMO_STREAM_PORT / DVBSU_DEMO_DISCOVERY_PORT."
fi

# Players and browsers go to the web port (the stream port): browsers refuse
# the control port's 554, and there a stream has the registered type.
base=http://127.0.0.1:$stream_port
# The dvbtune command that copies BYTES of service I to standard output.
dvbtune_line() { # I BYTES
    printf '%s -c %s -s %s -P %s -n %s 127.0.0.1 %s' "$dvbtune" "$control_port" "$stream_port" \
        "${pids[$1]}" "$2" "${refs[$1]}"
}
started=$SECONDS

# The body of a GET of PATH on the web port (bounded), through bash's own TCP.
web_get() { # PATH
    local reply
    exec 3<>"/dev/tcp/127.0.0.1/$stream_port" || return 1
    printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
    reply=$(timeout 5 cat <&3) || true
    exec 3<&-
    printf '%s\n' "${reply#*$'\r\n\r\n'}"
}
# A moment of service 1 lets the server read its multiplex's SDT, so that the
# playlist and the status page name the services from the start.
learn_names() {
    exec 4<>"/dev/tcp/127.0.0.1/$stream_port" || return 1
    printf 'GET /?ref=%s HTTP/1.0\r\n\r\n' "${refs[0]}" >&4
    timeout 3 head -c 200000 <&4 >/dev/null || true
    exec 4<&-
    for _ in $(seq 50); do
        [ "$(web_get /playlist.m3u | grep -c '^http://')" -ge ${#refs[@]} ] && return 0
        sleep 0.1
    done
    return 1
}
learn_names || say "demo.sh: the services' names did not arrive (see $logs/dvbsu.log)" >&2
names=$(web_get /playlist.m3u)
# The name the playlist gives REF, or nothing.
name_of() { # REF
    sed -n "s/^#EXTINF:.* tvg-id=\"$1\" .*,\(.*\)\$/\1/p" <<<"$names" | head -n 1
}

say ""
say "dvbsu is running: RTSP and the control channel on port $control_port, the web port (status page,"
say "playlist, HTTP streams) and stream port $stream_port, discovery on UDP $discovery_port."
say "The simulated receiver loops the demo's samples (a test pattern and a tone, 15 s):"
for i in "${!refs[@]}"; do
    say "  service $((i + 1)): ${refs[$i]}  \"$(name_of "${refs[$i]}")\"  (demo/${files[$i]})"
done
say ""
say "The status page (names, viewers, links to play):  $base/status"
say "Every service in one playlist (named by the broadcast's SDT):"
say "  vlc '$base/playlist.m3u'"
say "  mpv '$base/playlist.m3u'"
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
say "The tuner-control protocol: dvbtune tunes service 1 (SETTUNER, then ADDPID of its PIDs) and copies 376,000 bytes:"
say "  $(dvbtune_line 0 $((188 * 2000))) >/tmp/dvbtune.ts"
say "Record ten seconds:  ffmpeg -i '$base/?ref=${refs[0]}' -t 10 -c copy /tmp/demo.ts"
say "Discovery:           echo hello | socat - UDP:127.0.0.1:$discovery_port"
say "Logs:                tail -f $logs/dvbsu.log $logs/receiver.log"
say ""
if [ -z "$seconds" ]; then
    say "Ctrl-C stops the server and the simulated receiver."
else
    say "Running $seconds s, then stopping."
fi

# Reads check_read seconds of the stream at URL with ffprobe (bounded by
# check_limit); true when it decoded frames of a video stream and of every
# other video and audio stream it found. The frame counts go to the log folder.
decodes() { # URL NAME
    local counts
    counts=$(timeout "$check_limit" ffprobe -v error -rw_timeout 10000000 \
        -read_intervals "%+$check_read" -count_frames \
        -show_entries stream=codec_type,nb_read_frames -of csv=p=0 "$1" \
        2>>"$logs/check.log") || return 1
    # one "type,frames" line a stream (ffprobe may add a comma or a repeat)
    counts=$(sed -e 's/,*$//' -e '/^$/d' <<<"$counts" | sort -u)
    say "$2:" $counts >>"$logs/check.log"
    grep -q '^video,[1-9]' <<<"$counts" || return 1
    # every picture and sound stream decoded; data streams (tables) have no frames
    ! grep -E '^(video|audio),' <<<"$counts" | grep -qv ',[1-9][0-9]*$'
}

# The timed run: checks every service, stays up until the time is over,
# then stops; the exit status says whether all was well.
if [ -n "$seconds" ]; then
    : >"$logs/check.log"
    healthy=1
    for i in "${!refs[@]}"; do
        if decodes "$base/?ref=${refs[$i]}" "service $((i + 1))"; then
            say "service $((i + 1)) decodes over HTTP"
        else
            say "demo.sh: service $((i + 1)) (${refs[$i]}) did not decode over HTTP; see $logs/check.log" >&2
            healthy=0
        fi
    done
    # the playlist names every service (from the SDT) with its URL on the web port
    playlist=$(web_get /playlist.m3u)
    printf '%s\n' "$playlist" >"$logs/playlist.m3u"
    for i in "${!refs[@]}"; do
        if grep -qxF "$base/?ref=${refs[$i]}" <<<"$playlist" &&
            grep -q "tvg-id=\"${refs[$i]}\" tvg-name=\"[^\"]" <<<"$playlist"; then
            say "service $((i + 1)) is named in the playlist"
        else
            say "demo.sh: service $((i + 1)) is not named in the playlist; see $logs/playlist.m3u" >&2
            healthy=0
        fi
    done
    # the dvbtune line as printed, a few seconds of service 1
    if timeout "$check_limit" $(dvbtune_line 0 $((188 * 700))) >"$logs/dvbtune.ts" 2>"$logs/dvbtune.err" &&
        decodes "$logs/dvbtune.ts" dvbtune; then
        say "service 1 decodes through dvbtune"
    else
        say "demo.sh: service 1 did not decode through dvbtune; see $logs/dvbtune.err and $logs/check.log" >&2
        healthy=0
    fi
    while [ $((SECONDS - started)) -lt "$seconds" ] &&
        kill -0 "$server_pid" 2>/dev/null && kill -0 "$receiver_pid" 2>/dev/null; do
        sleep 0.2
    done
    for pid in "$server_pid" "$receiver_pid"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            say "demo.sh: $([ "$pid" = "$server_pid" ] && echo the server || echo the simulated receiver) ended by itself" >&2
            healthy=0
        fi
    done
    stop
    if [ "$stopped_clean" = 0 ]; then
        say "demo.sh: the server or the simulated receiver did not stop cleanly" >&2
        healthy=0
    fi
    if [ "$healthy" = 1 ]; then
        say "Healthy after $((SECONDS - started)) s; stopped."
        exit 0
    fi
    say "demo.sh: not healthy; logs in $logs" >&2
    exit 1
fi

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
    tail -n 20 "$logs/receiver.out" >&2
else
    say "demo.sh: the server ended (status $rc):" >&2
    tail -n 20 "$logs/dvbsu.log" >&2
fi
exit 1

#!/usr/bin/env python3
"""Sync run throughput against the plain tools, run by hand.

    bench/sync_run.py [--build build] [--work /tmp/velquin-sync-bench] [--runs 5] [copy] [transcode]
    bench/sync_run.py [--tracks 200] [--seconds 180] [--pool-runs 1] [--formats mp3,m4a] pool

Copy phase: a COPY-only plan run by tools/sync-driver, timed from its first
event to "DONE" (the engine flushes the player before DONE), against
`cp -r` + `sync` of the same files into an empty folder. Sets: 100 x 8 MB and
2,000 x 1 MB. Target: at least 0.8x cp's throughput.

Transcode phase: a TRANSCODE_COPY-only plan, 10 three-minute FLACs to mp3 and
to m4a, against a shell loop running the identical ffmpeg arguments into an
empty folder, then `sync`. Target: at least 0.95x.

Runs alternate (engine, tool, engine, tool, ...) on one file system (the work
folder's); each side reports the median of its runs. Ratio = tool time /
engine time, so above 1 means the engine is faster.

Pool phase (not run by default: about half an hour on 8 cores): the
conversion phase of 200 three-minute FLACs to mp3 and to m4a, side by side:
the one-at-a-time ffmpeg loop, the engine with one conversion at a time
(VELQUIN_CONVERT_THREADS=1) and with one per core, each timed from the run's
first event to DONE. Also the driver's own peak resident memory (FFmpeg's
processes not included). Targets: pool = cores at most 0.2x the loop's time,
peak below 200 MB. Prints the machine's cores and load average with the
table: on a shared machine the figures are only as good as that load.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

MP3_ARGS = ["-codec:a", "libmp3lame", "-b:a", "320k", "-map_metadata", "0", "-id3v2_version", "3"]
AAC_ARGS = ["-codec:a", "aac", "-b:a", "256k", "-map_metadata", "0"]
ENCODERS = {"mp3": MP3_ARGS, "m4a": AAC_ARGS}


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def make_random_set(folder, count, size_mb):
    marker = os.path.join(folder, ".complete-wav")
    if os.path.exists(marker):
        return
    fresh(os.path.join(folder, "Album"))
    with open("/dev/urandom", "rb") as random:
        for i in range(count):
            # Named .wav: the scan's tag read rejects random bytes there at
            # once, where an MPEG reader would search each file for a frame.
            with open(os.path.join(folder, "Album", f"track{i:04d}.wav"), "wb") as out:
                out.write(random.read(size_mb << 20))
    open(marker, "w").close()


def make_flac_set(folder, count, seconds):
    marker = os.path.join(folder, ".complete")
    if os.path.exists(marker):
        return
    fresh(os.path.join(folder, "Album"))
    for i in range(count):
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency={220 + 20 * i}:sample_rate=44100:duration={seconds}", "-ac", "2",
                        os.path.join(folder, "Album", f"track{i:02d}.flac")], check=True)
    open(marker, "w").close()


def run_driver(args, work, music, transcode=None, threads=None, peak=None):
    """Seconds from the first event to DONE. With `threads`, the number of
    conversions at once; with a `peak` list, the driver's peak RSS (KB) is
    appended to it."""
    player = os.path.join(work, "player")
    data = os.path.join(work, "data")
    fresh(player)
    fresh(data)
    env = dict(os.environ, XDG_CACHE_HOME=os.path.join(work, "cache"), XDG_DATA_HOME=data)
    if threads:
        env["VELQUIN_CONVERT_THREADS"] = str(threads)
    command = [os.path.join(args.build, "sync-driver"), "--data", data, "--music", music, "--player", player]
    if transcode:
        command += ["--transcode", transcode]
    if peak is not None:
        command += ["--print-peak"]
    done = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    out = done.stdout
    if peak is not None:
        peak.append(int(next(line.split()[1] for line in done.stderr.splitlines() if line.startswith("peak_rss_kb"))))
    events = [json.loads(line) for line in out.splitlines() if line.strip()]
    last = events[-1]["payload"]
    if last["current_action"] != "DONE":
        sys.exit(f"the run did not complete: {last}")
    failed = [e["payload"] for e in events if e["payload"]["status"] == "failed"]
    if failed:
        sys.exit(f"actions failed: {failed[:3]}")
    return events[-1]["t"] - events[0]["t"]


def run_cp(work, music):
    target = os.path.join(work, "cp-target")
    shutil.rmtree(target, ignore_errors=True)
    start = time.monotonic()
    subprocess.run(["cp", "-r", music, target], check=True)
    subprocess.run(["sync"], check=True)
    return time.monotonic() - start


def run_ffmpeg_loop(work, music, ext, encoder_args):
    target = os.path.join(work, "loop-target")
    fresh(target)
    sources = sorted(os.listdir(os.path.join(music, "Album")))
    start = time.monotonic()
    for name in sources:
        source = os.path.join(music, "Album", name)
        subprocess.run(["ffmpeg", "-y", "-i", source, "-vn", *encoder_args,
                        os.path.join(target, os.path.splitext(name)[0] + "." + ext)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    subprocess.run(["sync"], check=True)
    return time.monotonic() - start


def compare(label, runs, engine, tool, target):
    engine_times, tool_times = [], []
    for _ in range(runs):
        engine_times.append(engine())
        tool_times.append(tool())
    e, t = statistics.median(engine_times), statistics.median(tool_times)
    ratio = t / e
    verdict = "at target" if ratio >= target else "BELOW target"
    print(f"{label}: engine {e:.3f} s, tool {t:.3f} s (medians of {runs}); ratio {ratio:.2f}x "
          f"(target {target}x) {verdict}", flush=True)
    print(f"  engine runs: {' '.join(f'{x:.3f}' for x in engine_times)}", flush=True)
    print(f"  tool runs:   {' '.join(f'{x:.3f}' for x in tool_times)}", flush=True)


def pool_table(args):
    cores = os.cpu_count() or 1
    music = os.path.join(args.work, f"music-flac-{args.tracks}x{args.seconds}s")
    make_flac_set(music, args.tracks, args.seconds)
    load_before = os.getloadavg()
    print(f"conversion phase, {args.tracks} x {args.seconds} s FLAC, {cores} cores, "
          f"load average before {load_before[0]:.1f} {load_before[1]:.1f} {load_before[2]:.1f}", flush=True)
    print(f"{'format':<7}{'ffmpeg loop':>13}{'pool 1':>10}{'pool ' + str(cores):>10}"
          f"{'pool/loop':>11}{'pool 1/loop':>13}{'peak RSS pool 1 / pool ' + str(cores):>30}", flush=True)
    for ext, encoder in ((ext, ENCODERS[ext]) for ext in args.formats.split(",")):
        loop, one, many, peaks_one, peaks_many = [], [], [], [], []
        for _ in range(args.pool_runs):
            loop.append(run_ffmpeg_loop(args.work, music, ext, encoder))
            one.append(run_driver(args, args.work, music, ext, threads=1, peak=peaks_one))
            many.append(run_driver(args, args.work, music, ext, threads=cores, peak=peaks_many))
        l, o, m = statistics.median(loop), statistics.median(one), statistics.median(many)
        verdict = "at target" if m <= 0.2 * l else "BELOW target"
        print(f"{ext:<7}{l:>12.1f}s{o:>9.1f}s{m:>9.1f}s{m / l:>10.2f}x{o / l:>12.2f}x"
              f"{max(peaks_one) / 1024:>17.1f} MB /{max(peaks_many) / 1024:>6.1f} MB  {verdict}", flush=True)
    load_after = os.getloadavg()
    print(f"load average after {load_after[0]:.1f} {load_after[1]:.1f} {load_after[2]:.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--work", default="/tmp/velquin-sync-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tracks", type=int, default=200, help="pool phase: FLAC tracks")
    parser.add_argument("--seconds", type=int, default=180, help="pool phase: seconds per track")
    parser.add_argument("--pool-runs", type=int, default=1, help="pool phase: runs of each column")
    parser.add_argument("--formats", default="mp3,m4a", choices=["mp3,m4a", "mp3", "m4a"],
                        help="pool phase: the targets' formats (one alone fits a shorter quiet spell)")
    parser.add_argument("phases", nargs="*", default=["copy", "transcode"])
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)

    if "copy" in args.phases:
        for count, size in ((100, 8), (2000, 1)):
            music = os.path.join(args.work, f"music-{count}x{size}mb")
            make_random_set(music, count, size)
            compare(f"copy {count} x {size} MB", args.runs, lambda: run_driver(args, args.work, music),
                    lambda: run_cp(args.work, music), 0.8)
    if "transcode" in args.phases:
        music = os.path.join(args.work, "music-flac-10x3min")
        make_flac_set(music, 10, 180)
        for ext, encoder in (("mp3", MP3_ARGS), ("m4a", AAC_ARGS)):
            compare(f"transcode 10 x 3 min FLAC to {ext}", args.runs,
                    lambda: run_driver(args, args.work, music, ext),
                    lambda: run_ffmpeg_loop(args.work, music, ext, encoder), 0.95)
    if "pool" in args.phases:
        pool_table(args)


if __name__ == "__main__":
    main()

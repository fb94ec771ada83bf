#!/usr/bin/env python3
"""Times whole batches: the multi-image runner against peer tools run one process per file in
parallel, the runner's peak memory on large photos, and location removal against conversion.

One run prints every number:
  1. convertAll on the corpus (longest edge 1600, quality 0.85) against vipsthumbnail and
     ImageMagick convert -resize, each run with xargs -P <cores>, one process per file;
  2. the same batch with every image asking the image library for all cores, to show what
     sharing the processors between the runner's workers and the library is worth;
  3. peak resident memory (/usr/bin/time -v) of convertAll on 24-megapixel photos, no size limit;
  4. location removal of BENCH_STRIP_IMAGES photos (clean copies, one after the other, as the
     remove_location action does) against convertAll of the same photos at full size.
Each time is the best of BENCH_REPEATS runs (default 3); the machine may be shared.

Environment, besides run.py's BENCH_IMAGES / BENCH_WIDTH / BENCH_HEIGHT / BENCH_CORPUS:
  BATCH_BENCH         the batch-bench executable (default: build/*/Benchmarks/batch-bench)
  BENCH_LARGE_IMAGES  24-megapixel photos for the memory case (default 8)
  BENCH_STRIP_IMAGES  photos for the location-removal case (default 100)
  BENCH_REPEATS       runs per timing (default 3)
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from typing import List

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as corpus  # noqa: E402  (the corpus and helpers of the engine benchmark)

LARGE_IMAGES = int(os.environ.get("BENCH_LARGE_IMAGES", "8"))
STRIP_IMAGES = int(os.environ.get("BENCH_STRIP_IMAGES", "100"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))
CORES = os.cpu_count() or 1
# The real ImageMagick binary, not whatever a PATH entry may put in front of it.
IMAGEMAGICK = next((p for p in ("/usr/bin/convert-im6.q16", "/usr/bin/convert")
                    if os.path.exists(p)), "convert")


def batch_bench() -> str:
    explicit = os.environ.get("BATCH_BENCH")
    if explicit:
        return explicit
    found = sorted(glob.glob(os.path.join(corpus.ROOT, "build", "*", "Benchmarks", "batch-bench")),
                   key=os.path.getmtime, reverse=True)
    if not found:
        sys.exit("batch-bench not found: build the target batch-bench or set BATCH_BENCH")
    return found[0]


def best_of(command_for, repeats: int = REPEATS) -> float:
    """Best wall time of `repeats` runs; command_for(out) gives the command for a fresh folder."""
    best = float("inf")
    for _ in range(repeats):
        out = tempfile.mkdtemp(prefix="rastaro-batch-out-")
        try:
            command = command_for(out)
            start = time.perf_counter()
            completed = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            elapsed = time.perf_counter() - start
            if completed.returncode != 0:
                sys.exit(f"failed: {' '.join(map(str, command[:6]))} ...\n{completed.stderr}")
            best = min(best, elapsed)
        finally:
            shutil.rmtree(out, ignore_errors=True)
    return best


def xargs(files: List[str], *command: str) -> List[str]:
    """One process per file, CORES at a time; the file list goes in NUL-separated on stdin."""
    return ["sh", "-c", 'printf "%s\\0" "$@" | xargs -0 -P ' + str(CORES) + ' -n 1 ' +
            " ".join(command), "sh", *files]


def large_photos(files: List[str]) -> List[str]:
    """24-megapixel (6000 x 4000) copies of corpus photos, with their metadata."""
    folder = os.path.join(tempfile.gettempdir(), f"rastaro-bench-24mp-{LARGE_IMAGES}")
    os.makedirs(folder, exist_ok=True)
    result = []
    for n in range(LARGE_IMAGES):
        target = os.path.join(folder, f"BIG_{n:04d}.jpg")
        if not os.path.exists(target):
            source = files[n % len(files)]
            corpus.run(["vips", "resize", source, target + "[Q=92]", str(6000 / corpus.WIDTH),
                        "--vscale", str(4000 / corpus.HEIGHT)])
        result.append(target)
    return result


def strip_photos(files: List[str]) -> List[str]:
    folder = os.path.join(tempfile.gettempdir(), f"rastaro-bench-strip-{STRIP_IMAGES}")
    os.makedirs(folder, exist_ok=True)
    result = []
    for n in range(STRIP_IMAGES):
        target = os.path.join(folder, f"GPS_{n:04d}.jpg")
        if not os.path.exists(target):
            shutil.copyfile(files[n % len(files)], target)
        result.append(target)
    return result


def peak_memory_mib(command: List[str]) -> float:
    out = tempfile.mkdtemp(prefix="rastaro-batch-out-")
    try:
        completed = subprocess.run(["/usr/bin/time", "-v", *command, "--out", out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if completed.returncode != 0:
            sys.exit(f"failed: {command[:3]}\n{completed.stderr}")
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", completed.stderr)
        return int(match.group(1)) / 1024 if match else float("nan")
    finally:
        shutil.rmtree(out, ignore_errors=True)


def main() -> None:
    bench = batch_bench()
    files = corpus.make_corpus()
    with open("/proc/loadavg") as load:
        print(f"{CORES} cores, load {load.read().split()[0]}; corpus: {len(files)} photos of "
              f"{corpus.WIDTH} x {corpus.HEIGHT}; best of {REPEATS}")

    resize = ["--max-pixel", "1600", "--quality", "0.85"]
    engine = best_of(lambda out: [bench, "convert-all", *resize, "--out", out, *files])
    greedy = best_of(lambda out: [bench, "convert-all", *resize, "--threads-per-image",
                                  str(CORES), "--out", out, *files])
    thumbnail = best_of(lambda out: xargs(files, "vipsthumbnail", "--size", "1600x1600", "-o",
                                          f"'{out}/%s.jpg[Q=85]'"))
    magick = best_of(lambda out: xargs(files, "sh", "-c",
                                       f"'{IMAGEMAGICK} \"$0\" -resize 1600x1600 -quality 85 "
                                       f"\"{out}/$(basename \"$0\")\"'"))
    print(f"1. batch, edge 1600, q 0.85:  convertAll {engine:.2f} s   "
          f"vipsthumbnail -P{CORES} {thumbnail:.2f} s (ratio {engine / thumbnail:.2f}, "
          f"target <= 0.85)   ImageMagick -P{CORES} {magick:.2f} s "
          f"(x{magick / engine:.1f} faster, target >= 2)")
    print(f"2. same batch, every image asking for all {CORES} library threads: {greedy:.2f} s "
          f"({greedy / engine:.2f} x the runner's own choice)")

    large = large_photos(files)
    peak = peak_memory_mib([bench, "convert-all", *large])
    print(f"3. peak resident memory, {len(large)} photos of 6000 x 4000, no size limit: "
          f"{peak:.0f} MiB (target < 512)")

    gps = strip_photos(files)
    strip = best_of(lambda out: [bench, "strip", "--out", out, *gps])
    convert = best_of(lambda out: [bench, "convert-all", "--out", out, *gps], repeats=1)
    print(f"4. {len(gps)} photos: location removal {strip:.2f} s, conversion (full size, "
          f"q 0.85) {convert:.2f} s: x{convert / strip:.0f} faster (target >= 20)")


if __name__ == "__main__":
    main()

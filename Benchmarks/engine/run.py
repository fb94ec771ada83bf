#!/usr/bin/env python3
"""Times the image engine against peer tools on one generated corpus and prints a table.

Each case converts the same files with the engine (through the engine-bench driver) and,
where there is one, with a peer tool doing the same work; the table shows milliseconds per
image and the ratio engine / peer (below 1 means the engine is faster).

Environment:
  BENCH_IMAGES       photos in the corpus (default 40)
  BENCH_HEIC_IMAGES  photos used by the HEIC cases, whose peer is slow (default 6)
  BENCH_WIDTH/HEIGHT size of the photos (default 4000 x 3000)
  BENCH_REPEAT       runs of each measurement, the fastest counts (default 3; HEIC cases 1)
  BENCH_CORPUS       folder for the corpus (default: a folder under the temporary directory;
                     reused when it already holds the photos)
  ENGINE_BENCH       the engine-bench executable (default: build/*/Benchmarks/engine-bench)

New cases: add a Case to CASES below; each command is a function of (files, output folder).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGES = int(os.environ.get("BENCH_IMAGES", "40"))
HEIC_IMAGES = int(os.environ.get("BENCH_HEIC_IMAGES", "6"))
REPEAT = max(1, int(os.environ.get("BENCH_REPEAT", "3")))
WIDTH = int(os.environ.get("BENCH_WIDTH", "4000"))
HEIGHT = int(os.environ.get("BENCH_HEIGHT", "3000"))
CORPUS = os.environ.get(
    "BENCH_CORPUS",
    os.path.join(tempfile.gettempdir(), f"rastaro-bench-corpus-{IMAGES}-{WIDTH}x{HEIGHT}"))


def engine_bench() -> str:
    explicit = os.environ.get("ENGINE_BENCH")
    if explicit:
        return explicit
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "Benchmarks", "engine-bench")),
                   key=os.path.getmtime, reverse=True)
    if not found:
        sys.exit("engine-bench not found: build the target engine-bench or set ENGINE_BENCH")
    return found[0]


def run(command: List[str]) -> None:
    completed = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
    if completed.returncode != 0:
        sys.exit(f"failed: {' '.join(command[:4])} ...\n{completed.stderr}")


def make_corpus() -> List[str]:
    """Photo-like JPEGs: smooth shapes at three scales plus grain, with camera Exif and GPS."""
    os.makedirs(CORPUS, exist_ok=True)
    files = [os.path.join(CORPUS, f"IMG_{n:04d}.jpg") for n in range(IMAGES)]
    if all(os.path.exists(f) for f in files):
        return files
    work = tempfile.mkdtemp(prefix="rastaro-bench-make-")
    try:
        variants = []
        for seed in range(min(IMAGES, 4)):
            layers = []
            for cell in (384, 96, 24):
                layer = os.path.join(work, f"p{seed}-{cell}.v")
                run(["vips", "perlin", layer, str(WIDTH), str(HEIGHT), "--cell-size", str(cell),
                     "--uchar", "--seed", str(seed * 10 + cell)])
                layers.append(layer)
            joined = os.path.join(work, f"j{seed}.v")
            run(["vips", "bandjoin", " ".join(layers), joined])
            grain = os.path.join(work, f"g{seed}.v")
            run(["vips", "gaussnoise", grain, str(WIDTH), str(HEIGHT), "--sigma", "3",
                 "--seed", str(seed)])
            mixed = os.path.join(work, f"m{seed}.v")
            run(["vips", "add", joined, grain, mixed])
            photo = os.path.join(work, f"v{seed}.jpg")
            run(["vips", "cast", mixed, photo + "[Q=92]", "uchar"])
            variants.append(photo)
        for n, target in enumerate(files):
            shutil.copyfile(variants[n % len(variants)], target)
        run(["exiftool", "-q", "-overwrite_original", "-Make=Quenor", "-Model=Q1",
             "-DateTimeOriginal=2024:05:06 07:08:09", "-LensModel=Q 24mm",
             "-GPSLatitude=48.8582", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945",
             "-GPSLongitudeRef=E", "-Orientation#=1"] + files)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return files


@dataclass
class Case:
    name: str
    engine: Callable[[List[str], str], List[str]]
    peer_name: Optional[str] = None
    peer: Optional[Callable[[List[str], str], List[List[str]]]] = None
    heic: bool = False  # uses the smaller HEIC subset
    notes: List[str] = field(default_factory=list)


def bench(*arguments: str) -> Callable[[List[str], str], List[str]]:
    return lambda files, out: [engine_bench(), *arguments, "--out", out, *files]


def vipsthumbnail(size: int, quality: int):
    return lambda files, out: [["vipsthumbnail", "--size", f"{size}x{size}",
                                "-o", os.path.join(out, f"%s.jpg[Q={quality}]"), *files]]


def heif_enc(*parameters: str):
    def commands(files: List[str], out: str) -> List[List[str]]:
        # heif-enc puts every input of one call into one file, so it runs once per photo.
        result = []
        for f in files:
            target = os.path.join(out, os.path.splitext(os.path.basename(f))[0] + ".heic")
            result.append(["heif-enc", "-q", "85", *parameters, f, "-o", target])
        return result
    return commands


CASES = [
    Case("jpg, longest edge 2000, quality 0.85",
         bench("--format", "jpg", "--max-pixel", "2000", "--quality", "0.85"),
         "vipsthumbnail --size 2000x2000 Q=85", vipsthumbnail(2000, 85)),
    Case("jpg, edge 2000, max_kb 150 (size-target search)",
         bench("--format", "jpg", "--max-pixel", "2000", "--quality", "0.85", "--max-kb", "150"),
         "engine, same without max_kb",
         lambda files, out: [bench("--format", "jpg", "--max-pixel", "2000", "--quality",
                                   "0.85")(files, out)]),
    Case("heic, full size, quality 0.85", bench("--format", "heic", "--quality", "0.85"),
         "heif-enc -q 85 (default preset)", heif_enc(), heic=True),
    Case("heic, full size, quality 0.85", bench("--format", "heic", "--quality", "0.85"),
         "heif-enc -q 85 -p preset=ultrafast", heif_enc("-p", "preset=ultrafast"), heic=True),
]


def timed(commands: List[List[str]], out: str, repeat: int) -> float:
    """The fastest of `repeat` runs: on a shared machine the slower runs measure the others."""
    best = float("inf")
    for _ in range(repeat):
        os.makedirs(out, exist_ok=True)
        start = time.perf_counter()
        for command in commands:
            run(command)
        best = min(best, time.perf_counter() - start)
        shutil.rmtree(out, ignore_errors=True)
    return best


def main() -> None:
    files = make_corpus()
    heic_files = files[:max(1, min(HEIC_IMAGES, len(files)))]
    scratch = tempfile.mkdtemp(prefix="rastaro-bench-out-")
    print(f"corpus: {len(files)} photos of {WIDTH} x {HEIGHT} in {CORPUS}; "
          f"HEIC cases use {len(heic_files)}")
    print(f"{'case':48} {'engine ms/img':>13} {'peer ms/img':>12} {'ratio':>6}  peer")
    engine_times = {}  # cases that share an engine command run it once
    try:
        for case in CASES:
            subset = heic_files if case.heic else files
            repeat = 1 if case.heic else REPEAT
            command = case.engine(subset, scratch)
            if tuple(command) not in engine_times:
                engine_times[tuple(command)] = timed([command], scratch, repeat)
            engine_seconds = engine_times[tuple(command)]
            engine_ms = 1000 * engine_seconds / len(subset)
            peer_text, ratio_text = "-", "-"
            if case.peer:
                peer_seconds = timed(case.peer(subset, scratch), scratch, repeat)
                peer_ms = 1000 * peer_seconds / len(subset)
                peer_text = f"{peer_ms:.0f}"
                ratio_text = f"{engine_seconds / peer_seconds:.2f}"
            print(f"{case.name:48} {engine_ms:13.0f} {peer_text:>12} {ratio_text:>6}  "
                  f"{case.peer_name or ''}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env bash
# Whole-program benchmark: the time `rastaro convert_images` takes to shrink a folder of camera
# photos, against the same work done by vipsthumbnail run in parallel (xargs -P <cores>, one
# process per file) and by ImageMagick's mogrify run the same way. Prints the best of a few runs
# and the ratios.
#
#   Benchmarks/cli/bench.sh [--rastaro PATH] [--corpus DIR] [--runs N] [--size PX] [--quality Q]
#
# Without --corpus it uses the engine benchmarks' corpus (Benchmarks/engine/run.py), made once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

rastaro="$root/build/default/rastaro"
corpus=""
runs=3
size=1600
quality=85
while [ $# -gt 0 ]; do
  case "$1" in
    --rastaro) rastaro=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --size) size=$2; shift 2 ;;
    --quality) quality=$2; shift 2 ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -x "$rastaro" ] || { echo "bench.sh: no rastaro at $rastaro (build the default preset)" >&2; exit 1; }
for tool in vipsthumbnail mogrify; do
  command -v "$tool" >/dev/null || { echo "bench.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

if [ -n "$corpus" ]; then
  mapfile -t images < <(find "$corpus" -maxdepth 1 -type f \( -iname '*.jpg' -o -iname '*.jpeg' \
    -o -iname '*.png' -o -iname '*.heic' -o -iname '*.tif' -o -iname '*.tiff' -o -iname '*.webp' \) | sort)
else
  # The engine benchmarks' corpus (camera-sized JPEGs with Exif and GPS), made once and shared;
  # BENCH_IMAGES, BENCH_WIDTH, BENCH_HEIGHT and BENCH_CORPUS choose it as they do there.
  mapfile -t images < <(PYTHONDONTWRITEBYTECODE=1 python3 - "$root/Benchmarks/engine" <<'EOF2'
import sys
sys.path.insert(0, sys.argv[1])
import run
print("\n".join(run.make_corpus()))
EOF2
  )
  corpus=$(dirname "${images[0]}")
fi
[ ${#images[@]} -gt 0 ] || { echo "bench.sh: no images in $corpus" >&2; exit 1; }
bytes=$(du -cb "${images[@]}" | tail -1 | cut -f1)
cores=$(nproc)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Each tool writes JPGs whose long edge is at most $size pixels, at quality $quality.
run_rastaro() {
  RASTARO_STATS_DIR="$out/stats" "$rastaro" convert_images --paths "${images[@]}" \
    --max_size_px "$size" --quality "$quality" --output_dir "$1" --keep_original_if_larger false \
    >/dev/null
}
run_vipsthumbnail() {
  printf '%s\0' "${images[@]}" | xargs -0 -P "$cores" -n 1 \
    vipsthumbnail --size "${size}x${size}>" -o "$1/%s.jpg[Q=$quality]"
}
run_imagemagick() {
  printf '%s\0' "${images[@]}" | MAGICK_THREAD_LIMIT=1 xargs -0 -P "$cores" -n 1 \
    mogrify -path "$1" -format jpg -resize "${size}x${size}>" -quality "$quality"
}

calc() { awk "BEGIN { print $1 }"; }

best_of() { # name
  local name=$1 best="" i start end t dest
  for i in $(seq 1 "$runs"); do
    dest="$out/$name-$i"
    mkdir -p "$dest"
    sync
    start=$(date +%s.%N)
    "run_$name" "$dest"
    end=$(date +%s.%N)
    t=$(calc "$end - $start")
    if [ -z "$best" ] || [ "$(calc "$t < $best")" = 1 ]; then best=$t; fi
    count=$(find "$dest" -type f -name '*.jpg' | wc -l)
    [ "$count" -eq "${#images[@]}" ] || { echo "bench.sh: $name wrote $count of ${#images[@]} images" >&2; exit 1; }
    rm -rf "$dest"
  done
  echo "$best"
}

printf 'Corpus: %d images, %.1f MB, in %s\n' "${#images[@]}" "$(calc "$bytes / 1000000")" "$corpus"
printf 'Task: long edge %s px, JPG quality %s; %d cores; best of %d runs\n\n' "$size" "$quality" "$cores" "$runs"
t_rastaro=$(best_of rastaro)
t_vips=$(best_of vipsthumbnail)
t_magick=$(best_of imagemagick)

row() { printf '%-34s %8.2f s %8.1f images/s %10s\n' "$1" "$2" "$(calc "${#images[@]} / $2")" "$3"; }
row "rastaro convert_images" "$t_rastaro" "1.00x"
row "vipsthumbnail, xargs -P $cores" "$t_vips" "$(printf '%.2fx' "$(calc "$t_vips / $t_rastaro")")"
row "ImageMagick mogrify, xargs -P $cores" "$t_magick" "$(printf '%.2fx' "$(calc "$t_magick / $t_rastaro")")"
echo
echo "The last column is each tool's time divided by rastaro's: above 1 means rastaro is faster."

#!/usr/bin/env bash
# ZIP engine speed against plain tools, with a release build, single thread, in interleaved
# rounds from a warm page cache (each write starts after a sync, so that no run pays for the
# previous run's writes). Two inputs: (a) 20,000 small text-like files, (b) 8 files of 64 MiB
# mixing text, random bytes, runs and small alphabets. For each input and method:
#   write: one archive of every file (ours, Python's zipfile, zip, 7zz -mmt=1; stored also
#          beside cat of the same files into one file);
#   read:  every entry of our archive read and its CRC checked (ours, Python's zipfile
#          testzip, unzip -t, 7zz t -mmt=1; stored also beside cat of the archive).
# Stored and deflate level 6 face all of them; bzip2 level 9 and LZMA (level 6, the setting
# Python's zipfile uses) face Python's zipfile and 7zz. Compressing all 512 MiB on four
# sides for five rounds takes the better part of an hour, so deflate takes the first
# LARGE_COMPRESSED of the large files (default 1, 64 MiB; 8 gives the whole input), and
# bzip2 and LZMA, slower still, take the first CODEC_SMALL_FILES small files (default 5,000)
# and one mixed file of CODEC_LARGE_MB (default 16) made the same way. Last, reading every
# entry of archives of MANY_SMALL and MANY_LARGE small entries shows whether the time per
# entry stays flat.
# Prints, per row, the median time and peak memory of each side and the median of the
# per-round ratios ours / other.
#
#   bash bench/zip_engine.sh [build dir]
#   (SMALL_FILES, LARGE_FILES, LARGE_MB, LARGE_COMPRESSED, CODEC_SMALL_FILES, CODEC_LARGE_MB,
#    MANY_SMALL, MANY_LARGE, ROUNDS,
#    ONLY=stored|deflate|bzip2|lzma|scaling override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
small_files=${SMALL_FILES:-20000}
large_files=${LARGE_FILES:-8}
large_mb=${LARGE_MB:-64}
large_compressed=${LARGE_COMPRESSED:-1}
codec_small_files=${CODEC_SMALL_FILES:-5000}
codec_large_mb=${CODEC_LARGE_MB:-16}
many_small=${MANY_SMALL:-20000}
many_large=${MANY_LARGE:-80000}
only=${ONLY:-}
source "$root/bench/lib.sh"

bench_build zip_engine_bench
helper=$build/bench/zip_engine_bench

for tool in python3 zip unzip 7zz; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run setup.sh" >&2; exit 1; }
done
# The interpreter itself, not a version manager's wrapper script that starts it.
python=$(python3 -c 'import sys; print(sys.executable)')

bench_work_dir zip_engine

cat > python_side.py <<'EOF'
import sys
import zipfile

methods = {0: zipfile.ZIP_STORED, 8: zipfile.ZIP_DEFLATED, 12: zipfile.ZIP_BZIP2, 14: zipfile.ZIP_LZMA}
if sys.argv[1] == "write":
    _, _, listing, out, method, level = sys.argv
    level = int(level) if int(method) in (8, 12) else None
    with zipfile.ZipFile(out, "w", compression=methods[int(method)], compresslevel=level) as archive:
        with open(listing) as names:
            for name in names:
                archive.write(name.rstrip("\n"))
else:
    with zipfile.ZipFile(sys.argv[2]) as archive:
        sys.exit(1 if archive.testzip() is not None else 0)
EOF

megabytes() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }

# The inputs, unless only the scaling rows run.
if [ "$only" != scaling ]; then
  read -r _ _ _ small_bytes < <("$helper" make-small small "$small_files")
  read -r _ _ _ large_bytes < <("$helper" make-large large "$large_files" $((large_mb << 20)))
  find small -type f | sort > small.txt
  find large -type f | sort > large.txt
  head -n "$large_compressed" large.txt > large_compressed.txt
  head -n "$codec_small_files" small.txt > small_codec.txt
  "$helper" make-large large_codec 1 $((codec_large_mb << 20)) >/dev/null
  find large_codec -type f > large_codec.txt
  cat small.txt large.txt large_codec.txt | xargs -d '\n' cat > /dev/null  # warm the page cache
  echo "input (a): $small_files files, $(megabytes "$small_bytes"); (b): $large_files files," \
       "$(megabytes "$large_bytes"); $bench_rounds rounds"
fi

# compare <title>, then triples <name> <command> <untimed preparation>, ours first. Each round
# runs every side once, the order rotating from round to round; prints one line per side and
# the median of the per-round ratios ours / that side.
compare() {
  local title=$1; shift
  local names=() commands=() befores=()
  while (($#)); do names+=("$1"); commands+=("$2"); befores+=("$3"); shift 3; done
  local count=${#names[@]} round i k
  local -A times=() peaks=() ratios=()
  for ((round = 0; round < bench_rounds; round++)); do
    local this_round=()
    for ((k = 0; k < count; k++)); do
      i=$(((k + round) % count))
      BENCH_BEFORE="${befores[i]}" measure bash -c "${commands[i]}"
      this_round[i]=$measured_s
      times[$i]+="$measured_s "; peaks[$i]+="$measured_kib "
    done
    for ((i = 1; i < count; i++)); do
      ratios[$i]+="$(ratio "${this_round[0]}" "${this_round[i]}") "
    done
  done
  echo "$title:"
  for ((i = 0; i < count; i++)); do
    local t q=""
    # shellcheck disable=SC2086
    t=$(median ${times[$i]})
    if ((i > 0)); then
      # shellcheck disable=SC2086
      q=$(printf 'ours/%s %.3fx [%.3f .. %.3f]' "${names[i]}" "$(median ${ratios[$i]})" \
        "$(printf '%s\n' ${ratios[$i]} | sort -g | head -n 1)" "$(maximum ${ratios[$i]})")
    fi
    # shellcheck disable=SC2086
    printf '  %-8s %8.3f s  peak %7.1f MB  %s\n' "${names[i]}" "$t" \
      "$(awk -v k="$(maximum ${peaks[$i]})" 'BEGIN { printf "%.1f", k / 1024 }')" "$q"
  done
}

# Settings per method: ours (method level), Python (method level), 7zz switches.
declare -A our_setting=([stored]="0 0" [deflate]="8 6" [bzip2]="12 9" [lzma]="14 6")
declare -A seven_setting=([stored]="-mx=0" [deflate]="-mm=Deflate -mx=6" [bzip2]="-mm=BZip2 -mx=9"
                          [lzma]="-mm=LZMA -mx=6")

# The engine built here may not have every codec yet: a method it refuses is left out.
engine_has() {
  local method=$1 level=$2
  head -n 1 small.txt > probe.txt
  "$helper" write probe.txt probe.zip "$method" "$level" >/dev/null 2>&1
}

# rows <method> <input label> <list file>
rows() {
  local method=$1 label=$2 list=$3 setting
  setting=${our_setting[$method]}
  local ours_zip="ours_${label//[^a-z0-9]/_}_$method.zip" write_before="rm -f out.zip; sync"
  local seven="7zz a -tzip -mmt=1 -bd ${seven_setting[$method]} out.zip @$list"
  local zip_level=-6
  [ "$method" = stored ] && zip_level=-0
  local sides=(ours "$helper write $list out.zip $setting" "$write_before"
               python "$python python_side.py write $list out.zip $setting" "$write_before")
  case $method in
  stored) sides+=(zip "zip -q $zip_level out.zip -@ < $list" "$write_before"
                  cat "xargs -d '\n' cat < $list > out.zip" "$write_before") ;;
  deflate) sides+=(zip "zip -q $zip_level out.zip -@ < $list" "$write_before") ;;
  esac
  sides+=(7zz "$seven" "$write_before")
  compare "$label, $method: write" "${sides[@]}"
  rm -f out.zip
  "$helper" write "$list" "$ours_zip" $setting >/dev/null
  echo "  (our archive $(megabytes "$(stat -c %s "$ours_zip")"))"

  sides=(ours "$helper read $ours_zip" ""
         python "$python python_side.py read $ours_zip" "")
  case $method in
  stored) sides+=(unzip "unzip -tqq $ours_zip" "" cat "cat $ours_zip > /dev/null" "") ;;
  deflate) sides+=(unzip "unzip -tqq $ours_zip" "") ;;
  esac
  sides+=(7zz "7zz t -mmt=1 -bd $ours_zip" "")
  compare "$label, $method: read every entry, CRC checked" "${sides[@]}"
  rm -f "$ours_zip"
}

for method in stored deflate bzip2 lzma; do
  [ -n "$only" ] && [ "$only" != "$method" ] && continue
  if ! engine_has ${our_setting[$method]}; then
    echo "$method: not in this engine yet, rows left out"
    continue
  fi
  case $method in
  stored) rows "$method" small small.txt
          rows "$method" large large.txt ;;
  deflate) rows "$method" small small.txt
           rows "$method" "large($large_compressed of $large_files)" large_compressed.txt ;;
  *) rows "$method" "small($codec_small_files)" small_codec.txt
     rows "$method" "large(1 of ${codec_large_mb} MiB)" large_codec.txt ;;
  esac
done
[ "$only" = scaling ] || echo "targets: deflate write ours/python <= 1.1x; read ours/unzip <= 1.0x; stored ours/cat <= 1.3x"

if [ -z "$only" ] || [ "$only" = scaling ]; then
  "$helper" make-many many_small.zip "$many_small"
  "$helper" make-many many_large.zip "$many_large"
  compare "read every entry of $many_small and of $many_large small deflated entries" \
    "$many_small" "$helper read many_small.zip" "" \
    "$many_large" "$helper read many_large.zip" ""
  echo "  linear reading keeps ours/$many_large near $many_small/$many_large =" \
       "$(ratio "$many_small" "$many_large")"
fi

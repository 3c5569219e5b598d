#!/bin/sh
# Runs every transfer and progress figure of bench/README.md one after another and prints the last line of each,
# ready to copy into the table. The engine is build-rel/lib/libtransfer.so or $TRANSFER_LIB.
cd "$(dirname "$0")/.." || exit 1
for figure in "download/bench_download.py large" "download/bench_download.py small" \
              "upload/bench_upload.py small" "progress/bench_progress.py" \
              "upload/bench_upload.py limit" "download/bench_download.py limit" "upload/bench_upload.py large" \
              "download/bench_download.py flaky" "download/bench_download.py lostlist" \
              "download/bench_download.py jobstart" "upload/bench_upload.py line" "download/bench_download.py busy"; do
    echo "== bench/$figure"
    /usr/bin/python3 bench/$figure | tail -n 1
done

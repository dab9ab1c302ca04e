#!/usr/bin/env bash
# The Python binding's read rate, in one run: a 1 GiB dynamic image (every other 2 MiB
# block allocated, made by qemu-img) read to the end with zelvhd's readinto of 1 MiB
# buffers, against `zel-vhd cat > /dev/null` and pyvhdi's read_buffer, and 4 threads
# reading a quarter each against one (bench/python_read.py prints the figures; an argument
# sets its number of rounds, default 5).
set -euo pipefail
needed=(qemu-img /usr/bin/python3)
min_free=$((3 << 30))
source "$(dirname "$0")/compare-lib.sh"
make_images
PYTHONPATH=$ZEL_BUILD_DIR/tools/python-zelvhd /usr/bin/python3 "$root/bench/python_read.py" \
  "$tool" "$scratch/dynamic.vhd" "$@"

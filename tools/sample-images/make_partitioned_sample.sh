#!/bin/bash
# Makes partitioned.vhd: a dynamic VHD of a 63.9 MiB disk (the whole geometry of
# 67055616 bytes) with an MBR and two partitions, each holding a few small files:
#   1  32 MiB from byte 1048576, type 83, ext4 labelled zel-ext4:
#        /hello.txt, /notes/todo.txt
#   2  30 MiB from byte 34603008, type 0e, FAT16 labelled ZEL-FAT:
#        ::/HELLO.TXT, ::/DOCS/README.TXT
# made with the system's own tools, so that the partition examples have a real disk
# to work on. Identifiers and times are fixed where the tools let them be, so that two
# runs give the same bytes.
#
# usage: make_partitioned_sample.sh RAW_TO_VHD OUTPUT WORK_DIR
set -euo pipefail

raw_to_vhd=$1
output=$2
work=$3
# sfdisk, mkfs.* and debugfs live in /usr/sbin, which a user's PATH may leave out.
export PATH=$PATH:/usr/sbin:/sbin
# 2024-01-01 00:00:00 UTC, for every time stamp the tools write.
epoch=1704067200
export SOURCE_DATE_EPOCH=$epoch E2FSPROGS_FAKE_TIME=$epoch TZ=UTC
ext4_uuid=5a454c31-7361-4d70-8c65-000000000001

rm -rf "$work"
mkdir -p "$work/ext4/notes" "$work/fat/DOCS"
printf 'Hello from the ext4 partition of partitioned.vhd.\n' >"$work/ext4/hello.txt"
printf 'Read me with debugfs or mount.\n' >"$work/ext4/notes/todo.txt"
printf 'Hello from the FAT partition of partitioned.vhd.\r\n' >"$work/fat/HELLO.TXT"
printf 'Read me with mtools or mount.\r\n' >"$work/fat/DOCS/README.TXT"
find "$work/ext4" "$work/fat" -exec touch -h -d "@$epoch" {} +

sector=512
ext4_start=2048 ext4_sectors=65536
fat_start=67584 fat_sectors=61440
truncate -s $((130968 * sector)) "$work/disk.raw"
sfdisk --quiet "$work/disk.raw" <<EOF
label: dos
label-id: 0x5a454c31
start=$ext4_start, size=$ext4_sectors, type=83
start=$fat_start, size=$fat_sectors, type=e
EOF

truncate -s $((ext4_sectors * sector)) "$work/ext4.img"
mkfs.ext4 -q -F -L zel-ext4 -U "$ext4_uuid" -E "hash_seed=$ext4_uuid,root_owner=0:0" \
  -d "$work/ext4" "$work/ext4.img"
# mkfs.ext4 -d copies each file's change time, which touch cannot set, and its owner,
# who is whoever builds: both are set after, the owner to root's, as a build by root has.
(cd "$work/ext4" && find . | sed 's|^\.||; s|^$|/|') |
  while read -r path; do
    for field in "ctime @$epoch" "uid 0" "gid 0"; do echo "set_inode_field $path $field"; done
  done >"$work/fields"
debugfs -w -f "$work/fields" "$work/ext4.img" >/dev/null 2>&1

truncate -s $((fat_sectors * sector)) "$work/fat.img"
mkfs.vfat --invariant -i 5a454c32 -n ZEL-FAT "$work/fat.img" >/dev/null
mcopy -s -m -i "$work/fat.img" "$work/fat/HELLO.TXT" "$work/fat/DOCS" ::/

for part in ext4:$ext4_start fat:$fat_start; do
  dd if="$work/${part%:*}.img" of="$work/disk.raw" bs=$sector seek="${part#*:}" \
    conv=notrunc,sparse status=none
done
"$raw_to_vhd" "$work/disk.raw" "$output.partial"
mv "$output.partial" "$output"
rm -rf "$work"

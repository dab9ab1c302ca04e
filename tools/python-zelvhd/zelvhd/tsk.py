"""The Sleuth Kit over zelvhd: a pytsk3 image that reads a disk or a partition.

    import pytsk3
    import zelvhd
    import zelvhd.tsk
    with zelvhd.open("disk.vhd") as item:
        files = pytsk3.FS_Info(zelvhd.tsk.Img_Info(item.disks[0].partitions[0]))
        print([entry.info.name.name for entry in files.open_dir("/")])

Importing this module imports pytsk3 (Debian's python3-tsk); importing zelvhd does not.
"""

import pytsk3

from . import Disk, Partition, PartitionFile

__all__ = ["Img_Info"]


class Img_Info(pytsk3.Img_Info):
    """A pytsk3 image over a zelvhd Disk (for pytsk3.Volume_Info, or FS_Info at an
    offset), a Partition (for FS_Info) or a partition's file object.

    Reads are the disk's or partition's pread(), which several threads may make at once.
    A Partition is opened for the image and closed with it (close()); a Disk or a
    PartitionFile stays as the caller's, open until its item is closed.
    """

    def __init__(self, disk_or_partition):
        if isinstance(disk_or_partition, Partition):
            self._file = disk_or_partition.open()
            self._owned = True
        elif isinstance(disk_or_partition, (Disk, PartitionFile)):
            self._file = disk_or_partition
            self._owned = False
        else:
            raise TypeError("zelvhd.tsk.Img_Info() takes a zelvhd Disk, Partition or "
                            f"PartitionFile, not {type(disk_or_partition).__name__}")
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    def read(self, offset, size):
        """Up to `size` bytes from byte `offset`: fewer only at the end."""
        return self._file.pread(size, offset)

    def get_size(self):
        return self._file.size

    def close(self):
        if self._owned:
            self._file.close()

"""The Sleuth Kit (Debian's python3-tsk) reads the file systems of a VHD's partitions
through zelvhd: an Img_Info subclass whose read() is a partition's pread()."""

import pytest
import pytsk3

import zelvhd


class PartitionImage(pytsk3.Img_Info):
    """A pytsk3 image over a zelvhd partition file object."""

    def __init__(self, partition_file):
        self.file = partition_file
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    def read(self, offset, size):
        return self.file.pread(size, offset)

    def get_size(self):
        return self.file.size

    def close(self):
        self.file.close()


@pytest.mark.parametrize("name", ["filesystems.vhd", "filesystems-fixed.vhd"])
@pytest.mark.parametrize("number,kind", [(1, "ext4"), (2, "FAT")])
def test_sleuth_kit_lists_the_root_and_reads_a_file(images, name, number, kind):
    image = images[name]
    with zelvhd.open(image.path) as item:
        (part,) = [p for p in item.disks[0].partitions if p.number == number]
        file_system = pytsk3.FS_Info(PartitionImage(part.open()))
        # mkfs.vfat makes FAT16 on a partition of 24 MiB.
        wanted = pytsk3.TSK_FS_TYPE_EXT4 if kind == "ext4" else pytsk3.TSK_FS_TYPE_FAT16
        assert file_system.info.ftype == wanted
        names = {entry.info.name.name.decode() for entry in file_system.open_dir("/")}
        expected = image.files[number]
        assert set(expected) <= names
        for file_name, data in expected.items():
            entry = file_system.open("/" + file_name)
            assert entry.info.meta.size == len(data)
            assert entry.read_random(0, len(data)) == data

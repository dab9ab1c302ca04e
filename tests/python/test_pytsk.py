"""The Sleuth Kit (Debian's python3-tsk) reads the file systems of a VHD's partitions
through zelvhd.tsk.Img_Info, over the images of the fixtures and the shipped sample."""

import os
import subprocess
import sys

import pytest
import pytsk3

import zelvhd
import zelvhd.tsk
from conftest import python_environment

# What tools/sample-images/make_partitioned_sample.sh puts in partitioned.vhd: per
# partition number, its first sector and each file's path and bytes.
SAMPLE_FILES = {
    1: (2048, {"/hello.txt": b"Hello from the ext4 partition of partitioned.vhd.\n",
               "/notes/todo.txt": b"Read me with debugfs or mount.\n"}),
    2: (67584, {"/HELLO.TXT": b"Hello from the FAT partition of partitioned.vhd.\r\n",
                "/DOCS/README.TXT": b"Read me with mtools or mount.\r\n"}),
}


@pytest.fixture(scope="session")
def sample():
    path = os.environ.get("ZEL_VHD_PARTITIONED_SAMPLE", "")
    if not path or not os.path.isfile(path):
        pytest.skip("ZEL_VHD_PARTITIONED_SAMPLE names no file: the build made no "
                    "samples/partitioned.vhd (its tools are missing)")
    return path


def listing(file_system, directory="/"):
    """{path: bytes} of every regular file under `directory`, less The Sleuth Kit's own
    entries ($MBR, $FAT1, $OrphanFiles, ...) and the FAT volume label."""
    files = {}
    for entry in file_system.open_dir(directory):
        name = entry.info.name.name.decode()
        meta = entry.info.meta
        if (name in (".", "..") or name.startswith("$") or name.endswith("(Volume Label Entry)")
                or meta is None):
            continue
        path = directory.rstrip("/") + "/" + name
        if meta.type == pytsk3.TSK_FS_META_TYPE_DIR:
            files.update(listing(file_system, path))
        elif meta.type == pytsk3.TSK_FS_META_TYPE_REG:
            files[path] = entry.read_random(0, meta.size)
    return files


@pytest.mark.parametrize("number", SAMPLE_FILES)
def test_the_samples_files_are_listed_and_read(sample, number):
    with zelvhd.open(sample) as item:
        (part,) = [p for p in item.disks[0].partitions if p.number == number]
        assert listing(pytsk3.FS_Info(zelvhd.tsk.Img_Info(part))) == SAMPLE_FILES[number][1]


def test_the_samples_disk_holds_its_partitions_where_the_table_says(sample):
    with zelvhd.open(sample) as item:
        disk = zelvhd.tsk.Img_Info(item.disks[0])
        assert disk.get_size() == item.disks[0].size
        found = {part.start: part.len for part in pytsk3.Volume_Info(disk)
                 if part.flags == pytsk3.TSK_VS_PART_FLAG_ALLOC}
        assert found == {part.start // 512: part.size // 512 for part in item.disks[0].partitions}
        for number, (first_sector, files) in SAMPLE_FILES.items():
            assert listing(pytsk3.FS_Info(disk, offset=first_sector * 512)) == files, number


@pytest.mark.parametrize("name", ["filesystems.vhd", "filesystems-fixed.vhd"])
@pytest.mark.parametrize("number,kind", [(1, "ext4"), (2, "FAT")])
@pytest.mark.parametrize("given", ["partition", "partition file"])
def test_the_file_systems_of_dynamic_and_fixed_images(images, name, number, kind, given):
    image = images[name]
    with zelvhd.open(image.path) as item:
        (part,) = [p for p in item.disks[0].partitions if p.number == number]
        file_system = pytsk3.FS_Info(
            zelvhd.tsk.Img_Info(part if given == "partition" else part.open()))
        # mkfs.vfat makes FAT16 on a partition of 24 MiB.
        wanted = pytsk3.TSK_FS_TYPE_EXT4 if kind == "ext4" else pytsk3.TSK_FS_TYPE_FAT16
        assert file_system.info.ftype == wanted
        assert listing(file_system) == {"/" + file_name: data
                                        for file_name, data in image.files[number].items()}


def test_closing_the_image_closes_only_what_it_opened(images):
    with zelvhd.open(images["filesystems.vhd"].path) as item:
        disk = item.disks[0]
        part = disk.partitions[0]
        given_file = part.open()
        own = zelvhd.tsk.Img_Info(part)
        for image in (own, zelvhd.tsk.Img_Info(disk), zelvhd.tsk.Img_Info(given_file)):
            image.close()
        assert not disk.closed and not given_file.closed
        with pytest.raises(ValueError):
            own.read(0, 512)
        assert zelvhd.tsk.Img_Info(part).read(1024, 2) == given_file.pread(2, 1024)


@pytest.mark.parametrize("given", [b"bytes", "a.vhd", None])
def test_anything_but_a_disk_or_partition_is_refused(given):
    with pytest.raises(TypeError, match="takes a zelvhd Disk, Partition or PartitionFile"):
        zelvhd.tsk.Img_Info(given)


def test_only_importing_zelvhd_tsk_needs_pytsk3():
    # None in sys.modules makes an import of pytsk3 fail, as where it is not installed.
    script = ("import sys\nsys.modules['pytsk3'] = None\n"
              "import zelvhd\nprint(zelvhd.__version__)\n"
              "try:\n    import zelvhd.tsk\n"
              "except ImportError as error:\n    print(error.name)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            env=python_environment(), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [zelvhd.__version__, "pytsk3"]

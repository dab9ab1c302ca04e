"""The fields of a VHD image that the conformance table shows, read from the file
itself: the footer in its last 512 bytes and, where Data Offset points at one, the
dynamic disk header."""

import struct
from dataclasses import dataclass
from typing import Optional

DISK_TYPES = {0: "none (0)", 1: "reserved (1)", 2: "fixed", 3: "dynamic",
              4: "differencing", 5: "reserved (5)", 6: "reserved (6)"}
NO_DATA_OFFSET = 0xFFFFFFFFFFFFFFFF


@dataclass
class ImageFields:
    creator: bytes          # Creator Application, 4 bytes
    original_size: int
    current_size: int
    cylinders: int
    heads: int
    sectors_per_track: int
    disk_type: int
    block_size: Optional[int]  # None without a dynamic header

    @property
    def geometry_size(self):
        return self.cylinders * self.heads * self.sectors_per_track * 512

    @property
    def type_name(self):
        return DISK_TYPES.get(self.disk_type, "unknown (%d)" % self.disk_type)


def read_fields(path):
    with open(path, "rb") as image:
        image.seek(-512, 2)
        footer = image.read(512)
        (data_offset,) = struct.unpack_from(">Q", footer, 16)
        block_size = None
        if data_offset != NO_DATA_OFFSET:
            image.seek(data_offset)
            header = image.read(40)
            if len(header) == 40 and header[:8] == b"cxsparse":
                (block_size,) = struct.unpack_from(">I", header, 32)
    original, current = struct.unpack_from(">QQ", footer, 40)
    cylinders, heads, per_track, disk_type = struct.unpack_from(">HBBI", footer, 56)
    return ImageFields(footer[28:32], original, current, cylinders, heads, per_track,
                       disk_type, block_size)

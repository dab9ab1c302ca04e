"""Reads a sparse regular file like a stream, handing out its holes as zeros without
reading them: a converted disk of several GiB is mostly holes, and asking the kernel
for them costs more than the comparison."""

import errno
import os

ZEROS = bytes(1 << 20)


class SparseFile:
    def __init__(self, path):
        self.file = open(path, "rb", buffering=0)
        self.size = os.fstat(self.file.fileno()).st_size
        self.position = 0

    def next_data(self, at):
        try:
            return os.lseek(self.file.fileno(), at, os.SEEK_DATA)
        except OSError as error:
            if error.errno == errno.ENXIO:  # only a hole up to the end
                return self.size
            raise

    def readinto(self, buffer):
        view = memoryview(buffer)
        wanted = min(len(view), self.size - self.position)
        done = 0
        while done < wanted:
            at = self.position + done
            data = self.next_data(at)
            if data > at:
                count = min(data - at, wanted - done, len(ZEROS))
                view[done:done + count] = ZEROS[:count]
            else:
                hole = os.lseek(self.file.fileno(), at, os.SEEK_HOLE)
                self.file.seek(at)
                count = self.file.readinto(view[done:done + min(hole - at, wanted - done)])
                if count == 0:
                    break  # the file shrank meanwhile
            done += count
        self.position += done
        return done

    def close(self):
        self.file.close()

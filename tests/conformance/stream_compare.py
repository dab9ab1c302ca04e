"""Compares the raw outputs of several readers by reading them side by side, a chunk
at a time, so that disks of several GiB are compared without being stored: memory
holds one chunk per reader."""

import itertools

CHUNK = 1 << 20


def first_mismatch(a, b, length):
    """The first index below `length` at which a and b differ; they are known to."""
    same, differs = 0, length  # a[:same] == b[:same]; a difference lies below `differs`
    while differs - same > 1:
        middle = (same + differs) // 2
        if a[same:middle] == b[same:middle]:
            same = middle
        else:
            differs = middle
    return same


def compare_streams(streams):
    """Reads every stream (name -> binary file) to its end. Returns the number of bytes
    each gave, and for each pair of names (in the order given) the offset of their first
    difference within the bytes both gave, or None where those are the same."""
    lengths = {name: 0 for name in streams}
    pairs = list(itertools.combinations(streams, 2))
    difference = {pair: None for pair in pairs}
    # One buffer per stream, filled in place: a new 1 MiB object per read costs more
    # than the comparison.
    buffers = {name: bytearray(CHUNK) for name in streams}
    unfinished = dict(streams)
    offset = 0
    while unfinished:
        filled = {}
        for name, stream in list(unfinished.items()):
            count = stream.readinto(buffers[name])
            if count < CHUNK:
                del unfinished[name]
            if count:
                filled[name] = count
                lengths[name] += count
        for a, b in pairs:
            if difference[(a, b)] is not None or a not in filled or b not in filled:
                continue
            length = min(filled[a], filled[b])
            chunk_a, chunk_b = buffers[a], buffers[b]
            if length < CHUNK:
                chunk_a, chunk_b = bytes(chunk_a[:length]), bytes(chunk_b[:length])
            if chunk_a != chunk_b:
                difference[(a, b)] = offset + first_mismatch(chunk_a, chunk_b, length)
        offset += CHUNK
    return lengths, difference

"""What the tool's oracle scripts share: running a program that must succeed, and making
the images they compare on with qemu-img and qemu-io."""

import os
import subprocess

MIB = 1024 * 1024


def run(arguments):
    """Runs `arguments` and gives its standard output as text; raises, with its standard
    error, when it fails."""
    done = subprocess.run(arguments, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(arguments), done.returncode,
                                                   done.stderr.strip()))
    return done.stdout


def write_mib(path, writes, fmt="vpc"):
    """Writes the pattern 0x5a through qemu-io at each (offset, length), both in MiB."""
    if writes:
        commands = []
        for offset, length in writes:
            commands += ["-c", "write -P 0x5a %dM %dM" % (offset, length)]
        run(["qemu-io", "-f", fmt] + commands + [path])


def qemu_vhd(work, name, subformat, size_mib, writes):
    """WORK/NAME.vhd as qemu-img creates it ("dynamic" or "fixed", SIZE_MIB MiB), then
    written by write_mib(); gives its path."""
    path = os.path.join(work, name + ".vhd")
    run(["qemu-img", "create", "-q", "-f", "vpc", "-o", "subformat=" + subformat, path,
         "%dM" % size_mib])
    write_mib(path, writes)
    return path

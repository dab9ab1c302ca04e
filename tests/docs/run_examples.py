"""Runs the shell and Python examples of the README and docs/*.md as a reader would.

An example is a fenced block whose info string is `sh example` or `python example`; a
following word `root` marks one that only root can run. The ```text output block right
after it, when there is one, is what the example prints (standard output and standard
error together, as a terminal shows them), compared line by line with trailing blanks
ignored: `[...]` in a line stands for any text, and a line that is only `[...]` for any
number of lines.

Each example runs in a scratch directory of its own holding a link `samples` to the
build's samples, with the environment the README's tour sets up: the build's zel-vhd
first on a user's PATH (which has no /usr/sbin), ZELVHD_PLUGIN, ZELVHD_FILTER and
PYTHONPATH. Shell examples run with `bash -e -o pipefail`, so a failing line fails the
example. Run as root, each example runs as root and then as the user nobody; run as
another user, as that user, with the examples marked root skipped.

An example must stop what it starts: one that leaves a mount under its directory, or a
process that it started running, fails (and the mount is unmounted, the process killed
by its PID). The runner adopts the orphans of what it starts, so a process is found
however it left: in the background, in a session of its own, or with its environment
cleared.

The user nobody cannot reach a build in a private directory (a clone in /root), so as
nobody the examples use an install of the build into a scratch directory that nobody
can read, with a copy of the samples there.
"""

import argparse
import ctypes
import dataclasses
import difflib
import importlib.util
import os
import pathlib
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

FENCE = re.compile(r"^(`{3,}|~{3,})\s*(.*)$")
LANGUAGES = {"sh", "python"}
ANY_TEXT = "[...]"
TIMEOUT = 120


class MarkupError(Exception):
    """A block marked as an example, or its output, that cannot be taken as written."""


@dataclasses.dataclass
class Example:
    path: str
    line: int
    language: str
    code: str
    needs_root: bool = False
    output: str | None = None

    def where(self):
        return f"{self.path}:{self.line}"


def fenced_blocks(text):
    """Yields, for each fenced block of Markdown text, the index of its first line, its
    info string, its body and the index of the line after its closing fence."""
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        fence, info = opening.group(1), opening.group(2).strip()
        start = i + 1
        i += 1
        while i < len(lines):
            closing = FENCE.match(lines[i])
            if closing and closing.group(1)[0] == fence[0] and len(closing.group(1)) >= len(fence) \
                    and not closing.group(2).strip():
                break
            i += 1
        else:
            raise MarkupError(f"line {start}: the block opened here is never closed")
        yield start, info, "\n".join(lines[start:i]) + "\n", i + 1
        i += 1


def examples_in(path, text):
    """The examples of one Markdown file, each with its shown output if it has one."""
    found = []
    last_end = None  # the line after the last example's closing fence
    lines = text.splitlines()
    for line, info, body, end in fenced_blocks(text):
        words = info.split()
        if words[1:2] == ["output"]:
            if words != ["text", "output"]:
                raise MarkupError(f"{path}:{line}: an output block is marked ```text output")
            between = lines[last_end:line - 1] if last_end is not None else None
            if between is None or any(gap.strip() for gap in between) \
                    or found[-1].output is not None:
                raise MarkupError(f"{path}:{line}: an output block must follow its example")
            found[-1].output = body
            continue
        if "example" not in words:
            last_end = None
            continue
        if len(words) < 2 or words[0] not in LANGUAGES or words[1] != "example" \
                or any(word != "root" for word in words[2:]):
            raise MarkupError(f"{path}:{line}: unknown example marker {info!r}: "
                              "write ```sh example, ```python example, or add root")
        found.append(Example(path, line, words[0], body, needs_root="root" in words[2:]))
        last_end = end
    return found


def lines_of(text):
    """The text's lines without their trailing blanks, and without blank lines at its end."""
    lines = [line.rstrip() for line in text.split("\n")]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def output_matches(expected, actual):
    """Whether the output shown matches what was printed, line by line."""
    pattern = []
    for line in lines_of(expected):
        if line == ANY_TEXT:
            pattern.append(r"(?:[^\n]*\n)*?")
        else:
            pattern.append("[^\n]*".join(re.escape(part) for part in line.split(ANY_TEXT)) + r"\n")
    printed = "".join(line + "\n" for line in lines_of(actual))
    return re.fullmatch("".join(pattern), printed) is not None


@dataclasses.dataclass
class Setting:
    """What the examples find around them: the build's programs and samples."""
    tool_dir: str
    samples: str
    plugin: str | None = None
    filter: str | None = None
    python_path: str | None = None


def why_skipped(example, setting, as_root):
    if example.needs_root and not as_root:
        return "needs root (marked root in the Markdown)"
    if "ZELVHD_PLUGIN" in example.code and not setting.plugin:
        return "this build has no nbdkit plugin"
    if "ZELVHD_FILTER" in example.code and not setting.filter:
        return "this build has no nbdkit filter"
    if example.language == "python" and not setting.python_path:
        return "this build has no Python binding"
    if "from dask" in example.code and importlib.util.find_spec("distributed") is None:
        return "python3-distributed is not installed"
    if "partitioned.vhd" in example.code \
            and not os.path.exists(os.path.join(setting.samples, "partitioned.vhd")):
        return "this build made no samples/partitioned.vhd (its partitioning tools are missing)"
    return None


def mounts_under(directory):
    mounted = []
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        for entry in table:
            point = entry.split()[4].encode().decode("unicode_escape")
            if point == directory or point.startswith(directory + "/"):
                mounted.append(point)
    return sorted(mounted, key=len, reverse=True)


PR_SET_CHILD_SUBREAPER = 36


def adopt_orphans():
    """Makes this process the parent of its descendants' orphans, in init's place, so that
    a process that an example leaves behind stays its descendant even when its parent has
    ended, or it has left the example's session or cleared its environment."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def descendants():
    """The PIDs of this process's descendants, with whether each has ended (a zombie)."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append((int(entry.name), fields[0] == "Z"))
    found = {}
    waiting = [os.getpid()]
    while waiting:
        for pid, ended in children.get(waiting.pop(), []):
            found[pid] = ended
            waiting.append(pid)
    return found


def reap(pid):
    """Collects an ended child of this process (an adopted orphan), so that it is gone."""
    try:
        os.waitpid(pid, 0)
    except ChildProcessError:
        pass  # not this process's child: its own parent collects it


def running_descendants():
    """The descendants that still run, after collecting those that have ended."""
    found = descendants()
    for pid, ended in found.items():
        if ended:
            reap(pid)
    return [pid for pid, ended in found.items() if not ended]


def stop_leftovers(directory):
    """Unmounts and ends what an example left behind; returns what that was, in words."""
    left = []
    for point in mounts_under(directory):
        left.append(f"left {point} mounted")
        if subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True).returncode:
            subprocess.run(["umount", "-l", point], capture_output=True)
    # What is ending has a moment to end: a server unmounted above or by the example
    # (which runs fusermount3 as it goes), a process between fork and exec.
    deadline = time.monotonic() + 5
    while (pids := running_descendants()) and time.monotonic() < deadline:
        time.sleep(0.1)
    for pid in pids:
        try:
            name = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            os.kill(pid, signal.SIGKILL)
            left.append(f"left {name} (PID {pid}) running")
        except OSError:
            continue
        reap(pid)
    return left


def run(example, setting, user):
    """Runs one example as user (a pwd entry); returns the failures, in words."""
    adopt_orphans()
    scratch = tempfile.mkdtemp(prefix="zel-docs-example-")
    try:
        os.symlink(setting.samples, os.path.join(scratch, "samples"))
        os.chown(scratch, user.pw_uid, user.pw_gid)
        env = {
            "PATH": f"{setting.tool_dir}:/usr/local/bin:/usr/bin:/bin",
            "HOME": scratch,
            "USER": user.pw_name,
            "LANG": "C.UTF-8",
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        for name, value in (("ZELVHD_PLUGIN", setting.plugin),
                            ("ZELVHD_FILTER", setting.filter),
                            ("PYTHONPATH", setting.python_path)):
            if value:
                env[name] = value
        command = ["bash", "-e", "-o", "pipefail", "-c", example.code] \
            if example.language == "sh" else ["python3", "-c", example.code]
        switch = {} if user.pw_uid == os.geteuid() else \
            {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        # A pipe, as a terminal would be a stream: a program writing to standard output as
        # a file (nbdcopy's "-") would write over what came before. It is read by a thread,
        # so that a process left in the background holding it open cannot keep the run
        # waiting; once such leftovers are ended, the pipe closes.
        process = subprocess.Popen(command, cwd=scratch, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True, **switch)
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(
            lambda: process.stdout.read1(65536), b"")), daemon=True)
        reader.start()
        try:
            code = process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            code = f"killed after {TIMEOUT} s"
        left = stop_leftovers(scratch)
        reader.join(timeout=10)
        if reader.is_alive():
            left.append("left a process holding its output open")
        printed = b"".join(chunks).decode(errors="replace")
        failures = []
        if code != 0:
            failures.append(f"ended with exit code {code}:\n{printed}")
        elif example.output is not None and not output_matches(example.output, printed):
            diff = difflib.unified_diff(example.output.splitlines(), printed.splitlines(),
                                        "shown", "printed", lineterm="")
            failures.append("printed other than shown:\n" + "\n".join(diff))
        return failures + left
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def installed_for_nobody(setting, build_dir, cmake, place):
    """The setting of an install of the build into `place`, with a copy of the samples,
    all of which the user nobody can reach. An install, not copies of the build's files:
    a host copied out of the build tree finds its module where an install puts it."""
    os.chmod(place, 0o755)
    prefix = os.path.join(place, "usr")
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=True,
                   stdout=subprocess.DEVNULL)
    installed = [os.path.join(directory, name)
                 for directory, _, files in os.walk(prefix) for name in files]

    def counterpart(path, depth=1, program=False):
        """The installed file whose last `depth` path components are those of `path`; a
        program when `program` (the tool's completions for bash bear its name too)."""
        if not path:
            return None
        tail = pathlib.Path(path).parts[-depth:]
        found = [file for file in installed if pathlib.Path(file).parts[-depth:] == tail
                 and (not program or os.access(file, os.X_OK))]
        if len(found) != 1:
            raise FileNotFoundError(f"the install into {prefix} has {len(found)} of "
                                    f"{os.path.join(*tail)}")
        return found[0]

    samples = os.path.join(place, "samples")
    shutil.copytree(setting.samples, samples)
    python_path = None
    if setting.python_path:
        python_path = os.path.dirname(os.path.dirname(counterpart(
            os.path.join(setting.python_path, "zelvhd", "__init__.py"), depth=2)))
    tool = counterpart(os.path.join(setting.tool_dir, "zel-vhd"), program=True)
    return Setting(os.path.dirname(tool), samples, counterpart(setting.plugin),
                   counterpart(setting.filter), python_path)


def markdown_files(source_dir):
    source = pathlib.Path(source_dir)
    return [source / "README.md"] + sorted((source / "docs").glob("*.md"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--tool", required=True, help="the built zel-vhd")
    parser.add_argument("--samples", required=True, help="the build's samples directory")
    parser.add_argument("--plugin")
    parser.add_argument("--filter")
    parser.add_argument("--python-path")
    parser.add_argument("--build-dir", required=True,
                        help="the build, installed for the user nobody's runs")
    parser.add_argument("--cmake", default="cmake", help="the cmake that installs it")
    parser.add_argument("files", nargs="*", help="Markdown files (default: README, docs/)")
    args = parser.parse_args()
    setting = Setting(os.path.dirname(os.path.abspath(args.tool)), os.path.abspath(args.samples),
                      args.plugin, args.filter, args.python_path)

    examples = []
    for path in args.files or markdown_files(args.source_dir):
        relative = os.path.relpath(path, args.source_dir)
        try:
            examples += examples_in(relative, pathlib.Path(path).read_text(encoding="utf-8"))
        except MarkupError as error:
            print(f"FAIL {relative}: {error}")
            return 1
    if not examples:
        print("FAIL: no example found; the blocks are marked ```sh example")
        return 1

    as_root = os.geteuid() == 0
    users = [pwd.getpwuid(0), pwd.getpwnam("nobody")] if as_root else [pwd.getpwuid(os.geteuid())]
    settings = {user.pw_uid: setting for user in users}
    with tempfile.TemporaryDirectory(prefix="zel-docs-install-") as place:
        if as_root:
            settings[pwd.getpwnam("nobody").pw_uid] = installed_for_nobody(
                setting, args.build_dir, args.cmake, place)
        return run_all(examples, users, settings, as_root)


def run_all(examples, users, settings, as_root):
    """Runs each example as each user; answers the exit code."""
    failed = skipped = passed = 0
    for example in examples:
        for user in users:
            setting = settings[user.pw_uid]
            reason = why_skipped(example, setting, user.pw_uid == 0)
            if reason:
                print(f"SKIP {example.where()} as {user.pw_name}: {reason}")
                skipped += 1
                continue
            failures = run(example, setting, user)
            if failures:
                failed += 1
                print(f"FAIL {example.where()} as {user.pw_name}:")
                for failure in failures:
                    print("  " + failure.replace("\n", "\n  "))
            else:
                passed += 1
                print(f"PASS {example.where()} as {user.pw_name}")
    if not as_root:
        print("(run as root, each example also runs as the user nobody)")
    print(f"{passed} passed, {failed} failed, {skipped} skipped, of {len(examples)} examples")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

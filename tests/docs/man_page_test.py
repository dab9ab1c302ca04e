#!/usr/bin/env python3
"""Checks a man page's POD against the program it documents, so that the two cannot drift:

  man_page_test.py zel-vhd TOOL POD PAGE
      every option in `TOOL --help` and in each `TOOL COMMAND --help` is an =item of the
      page (the tool's own under OPTIONS, a command's under its =head2 in COMMANDS), each
      command has its section, and the page documents no option the help lacks;
  man_page_test.py nbdkit-plugin PLUGIN POD PAGE [PRELOAD]
  man_page_test.py nbdkit-filter FILTER POD PAGE [PRELOAD]
      every parameter (KEY=) of the plugin's or filter's help, as `nbdkit ... --help`
      prints it, is an =item under PARAMETERS, and no other; PRELOAD (a sanitized build)
      is what nbdkit, built without the sanitizers, must preload to load the plugin;

and, for each, that the page has the sections a man page needs and that man renders the
built PAGE without a warning.
"""
import os
import re
import subprocess
import sys

REQUIRED_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT",
                     "FILES", "EXAMPLES", "SEE ALSO"]

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


def run(*command, env=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout


def pod_sections(pod_path):
    """{(head1, head2 or None): [=item lines]} and the list of head1 titles."""
    sections, titles = {}, []
    head1 = head2 = None
    with open(pod_path, encoding="utf-8") as pod:
        for line in pod:
            if line.startswith("=head1 "):
                head1, head2 = line[6:].strip(), None
                titles.append(head1)
            elif line.startswith("=head2 "):
                head2 = line[6:].strip()
            sections.setdefault((head1, head2), [])
            if line.startswith("=item "):
                sections[(head1, head2)].append(line[6:].strip())
    return sections, titles


def item_options(items):
    """The options that =item lines name: B<--force>, B<-f>."""
    return {name for item in items for name in re.findall(r"B<(--?[A-Za-z][\w-]*)>", item)}


def item_parameters(items):
    """The parameters that =item lines name: B<module=>, [B<file=>]."""
    return {name for item in items for name in re.findall(r"B<([\w-]+)=>", item)}


def help_options(tool, *command):
    """The options in the Options section of `tool [command] --help`, short and long."""
    options, listing = set(), False
    for line in run(tool, *command, "--help").splitlines():
        if line.startswith("Options:"):
            listing = True
        elif line and not line.startswith(" "):
            listing = False
        elif listing and line.startswith("  -"):
            options.update(line.split()[0].split(","))
    return options


def help_commands(tool):
    commands, listing = [], False
    for line in run(tool, "--help").splitlines():
        if line.startswith(("Subcommands:", "Commands:")):
            listing = True
        elif line and not line.startswith(" "):
            listing = False
        elif listing and re.match(r"^  [a-z]", line):
            commands.append(line.split()[0])
    return commands


def compare(what, documented, listed):
    for name in sorted(listed - documented):
        fail(f"{what}: {name} is in the help but not in the man page")
    for name in sorted(documented - listed):
        fail(f"{what}: {name} is in the man page but not in the help")
    if documented == listed:
        print(f"ok: {what}: {' '.join(sorted(listed))}")


def check_tool(tool, sections):
    tool_options = help_options(tool)
    if not tool_options:
        fail(f"no options read from {tool} --help")
    compare("zel-vhd", item_options(sections.get(("OPTIONS", None), [])), tool_options)
    commands = help_commands(tool)
    if not commands:
        fail(f"no commands read from {tool} --help")
    documented_commands = {head2 for head1, head2 in sections if head1 == "COMMANDS" and head2}
    compare("commands", documented_commands, set(commands))
    for command in commands:
        # Options that the tool's own help lists too (--help) are documented once, with it.
        listed = help_options(tool, command) - tool_options
        compare(f"zel-vhd {command}", item_options(sections.get(("COMMANDS", command), [])), listed)


def nbdkit_parameters(kind, path, preload):
    """The KEY= parameters of the plugin's or filter's part of `nbdkit ... --help`."""
    if kind == "plugin":
        command = ["nbdkit", path, "--help"]
    else:
        command = ["nbdkit", "--filter=" + path, "null", "--help"]
    env = None
    if preload:
        env = dict(os.environ, LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
    parameters, inside = set(), False
    for line in run(*command, env=env).splitlines():
        if line.startswith(("plugin: ", "filter: ")):
            # The null plugin below a filter has parameters of its own.
            inside = line.startswith(kind + ": ")
            continue
        match = re.match(r"^\[?([\w-]+)=", line)
        if inside and match:
            parameters.add(match.group(1))
    return parameters


def check_rendering(page):
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    shown = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env,
                           capture_output=True, text=True)
    if shown.returncode != 0 or shown.stderr.strip():
        fail(f"man -l {page}: exit {shown.returncode}: {shown.stderr.strip()}")
    elif "SYNOPSIS" not in shown.stdout:
        fail(f"man -l {page} shows no SYNOPSIS")
    else:
        print(f"ok: man -l {page} renders without warnings ({len(shown.stdout.splitlines())} lines)")


def main():
    kind, program, pod, page = sys.argv[1:5]
    preload = sys.argv[5] if len(sys.argv) > 5 else ""
    sections, titles = pod_sections(pod)
    for title in REQUIRED_SECTIONS:
        if title not in titles:
            fail(f"{pod} has no =head1 {title}")
    if kind == "zel-vhd":
        check_tool(program, sections)
    else:
        what = kind.split("-")[1]
        compare(f"{os.path.basename(program)} parameters",
                item_parameters(sections.get(("PARAMETERS", None), [])),
                nbdkit_parameters(what, program, preload))
    check_rendering(page)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The type stub (zelvhd/__init__.pyi, tsk.pyi) against the package: mypy's stubtest
compares the two, `mypy --strict` takes typed_use.py and finds its faults, and every
disk's info holds exactly the keys, with the types, that the stub's TypedDicts declare."""

import ast
import importlib.util
import pathlib
import subprocess
import sys
import typing

import pytest

import zelvhd
from conftest import python_environment

HERE = pathlib.Path(__file__).parent


@pytest.fixture
def mypy():
    if importlib.util.find_spec("mypy") is None:
        pytest.skip(f"mypy is not installed for {sys.executable} (Debian's python3-mypy)")


def run_mypy(module, *arguments, cwd):
    # Started in a directory of its own: mypy takes the zelvhd it finds in the current
    # directory for a second copy of the one on PYTHONPATH.
    return subprocess.run([sys.executable, "-m", module, *arguments], capture_output=True,
                          text=True, cwd=cwd, env=python_environment(), timeout=600)


def test_stubtest_finds_the_stub_true_to_the_package(mypy, tmp_path):
    result = run_mypy("mypy.stubtest", "zelvhd", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success" in result.stdout


@pytest.mark.parametrize("checked", [["-p", "zelvhd"], [str(HERE / "typed_use.py")]],
                         ids=["the stub", "a typed program"])
def test_mypy_strict_takes(mypy, tmp_path, checked):
    result = run_mypy("mypy", "--strict", f"--cache-dir={tmp_path / 'cache'}", *checked,
                      cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success")


def test_the_typed_program_runs(images, tmp_path):
    # What the stub lets a program do (arguments by name, PathLike[bytes] for module=),
    # the package does.
    result = subprocess.run([sys.executable, str(HERE / "typed_use.py"),
                             images["filesystems.vhd"].path], capture_output=True, text=True,
                            cwd=tmp_path, env=python_environment(), timeout=120)
    assert result.returncode == 0, result.stderr


def stub_typed_dicts():
    """The stub's TypedDicts as classes, by name: its class statements run on their own."""
    stub = pathlib.Path(zelvhd.__file__).with_name("__init__.pyi")
    namespace = {name: getattr(typing, name) for name in typing.__all__}
    namespace["__name__"] = "zelvhd_stub"
    found = {}
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, ast.ClassDef) and any(
                isinstance(base, ast.Name) and (base.id == "TypedDict" or base.id in found)
                for base in node.bases):
            exec(compile(ast.Module(body=[node], type_ignores=[]), str(stub), "exec"), namespace)
            found[node.name] = namespace[node.name]
    return found


def problems(value, hint, where):
    """How `value` fails the type `hint`, a sentence each; none when it conforms."""
    origin, arguments = typing.get_origin(hint), typing.get_args(hint)
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return [f"{where} is {type(value).__name__}, not a dict"]
        found = [f"{where} has {key!r}, which the stub does not declare"
                 for key in set(value) - set(hint.__annotations__)]
        found += [f"{where} lacks {key!r}" for key in hint.__required_keys__ - set(value)]
        for key in set(value) & set(hint.__annotations__):
            found += problems(value[key], hint.__annotations__[key], f"{where}[{key!r}]")
        return found
    if origin is typing.Union:
        each = [problems(value, argument, where) for argument in arguments]
        return [] if [] in each else [f"{where} is {value!r}, none of {hint}"]
    if origin is typing.Literal:
        return [] if value in arguments else [f"{where} is {value!r}, not one of {arguments}"]
    if origin is list:
        if not isinstance(value, list):
            return [f"{where} is {type(value).__name__}, not a list"]
        return [problem for index, entry in enumerate(value)
                for problem in problems(entry, arguments[0], f"{where}[{index}]")]
    # int, str, bool, None: exactly, since a bool is an int to isinstance().
    wanted = type(None) if hint is None else hint
    return [] if type(value) is wanted else [f"{where} is {value!r}, not {wanted.__name__}"]


# Keys that only a dynamic image's info holds.
DYNAMIC_ONLY = {"block_size", "table_entries", "allocated_bytes"}


@pytest.mark.parametrize("name,kind", [("filesystems.vhd", "dynamic"),
                                       ("filesystems-fixed.vhd", "fixed"),
                                       ("gpt.vhd", "dynamic"), ("plain.vhd", "dynamic")])
def test_info_holds_what_the_stub_declares(images, name, kind):
    disk_info = stub_typed_dicts()["_DiskInfo"]
    with zelvhd.open(images[name].path) as item:
        info = item.disks[0].info
    assert problems(info, disk_info, "info") == []
    assert info["type"] == kind
    # An image whose facts were read has every key; a fixed one has no dynamic header.
    declared = set(disk_info.__annotations__)
    assert set(info) == (declared if kind == "dynamic" else declared - DYNAMIC_ONLY)


def test_the_checker_finds_what_differs():
    # The check above is only as good as problems(): each kind of difference is found.
    table = stub_typed_dicts()["_PartitionTableInfo"]
    sound = {"kind": "mbr", "id": None, "sector_size": 512, "partitions": [], "damage": []}
    assert problems(sound, table, "t") == []
    for change, words in (({"kind": "apm"}, "not one of"), ({"id": 5}, "none of"),
                          ({"sector_size": True}, "not int"), ({"damage": "x"}, "not a list"),
                          ({"extra": 1}, "does not declare"), ({"partitions": [{}]}, "lacks")):
        assert words in " ".join(problems({**sound, **change}, table, "t")), change
    assert "lacks 'kind'" in " ".join(problems({k: v for k, v in sound.items() if k != "kind"},
                                               table, "t"))


"""Module creation and initialisation, the run sequence's imports and
bindings, and the failure path of an import."""
import ast
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import REPO, blind_to_leaks, need, run_python

RUN_NAMES = [
    "subprocess", "sys", "Path", "os", "re", "np", "plt", "output_folder_name", "droppedFile",
    "droppedName", "originalfiles", "size_list", "time_list", "seconds_list", "summed_list",
    "duration", "joined", "listed", "i", "head_tail", "output_path", "arguments", "isExist",
    "ffprobe_args", "ffprobe", "line", "time_in", "size_in", "each", "num_time", "num_size",
    "sum_seconds", "a", "b", "x", "outp", "length", "newl", "fig", "ax", "__test__",
]

# Makes the run importable in-process: a command line as a drop gives it.
IN_PROCESS_ARGV = textwrap.dedent("""
    import sys
    sys.argv = ["launch.py", "clip.mp4"]
    sys.orig_argv = [sys.executable, "launch.py", "clip.mp4"]
""")


def test_successful_run_binds_every_name_in_order(work):
    work.tool_frames([0.0, 0.5, 1.0, 1.5, 2.0, 2.5], [1024, 2048, 3072, 4096, 5120, 6144])
    run = work.run("clip.mp4", after="result['order'] = list(vars(velgrin))")
    assert run.returncode == 0, run.stderr
    order = [name for name in run.extra["order"] if name in RUN_NAMES]
    assert order == RUN_NAMES
    assert isinstance(run["duration"], float)
    assert run["__test__"] == ("<object>", "dict")
    assert len(run.lines) == 7


def test_reload_and_reimport_return_the_same_module_without_running_again(work):
    work.tool_frames([0.0, 0.5, 1.5, 2.5], [1024] * 4)
    run = work.run("clip.mp4", after=textwrap.dedent("""
        import importlib, sys
        first = velgrin
        result['reloaded'] = importlib.reload(first) is first
        del sys.modules['velgrin']
        import velgrin as again
        result['reimported'] = again is first
    """))
    assert run.returncode == 0, run.stderr
    assert run.extra["reloaded"] and run.extra["reimported"]
    assert len(run.lines) == 7
    assert len(work.tool_calls) == 1


def test_exec_on_another_module_object_is_refused(work):
    work.tool_frames([0.0, 1.5], [1024] * 2)
    run = work.run("clip.mp4", after=textwrap.dedent("""
        import ctypes, types
        library = ctypes.PyDLL(velgrin.__file__)
        library.PyInit_velgrin.restype = ctypes.c_void_p
        definition = library.PyInit_velgrin()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        try:
            exec_def(types.ModuleType('velgrin'), definition)
        except RuntimeError as error:
            result['refused'] = str(error)
    """))
    assert run.returncode == 0, run.stderr
    assert run.extra["refused"] == (
        "Module 'velgrin' has already been imported. Re-initialisation is not supported.")


@pytest.mark.parametrize("spec_fields, expected", [
    pytest.param(dict(loader="L", origin="O", parent="P", submodule_search_locations=["S"]),
                 {"__loader__": "L", "__file__": "O", "__package__": "P", "__path__": ["S"]},
                 id="all-fields"),
    pytest.param(dict(loader="L"), {"__loader__": "L"}, id="no-origin-parent-locations"),
    pytest.param(dict(loader="L", submodule_search_locations=None), {"__loader__": "L"},
                 id="locations-none-gives-no-path"),
])
def test_create_copies_the_spec_fields_it_finds(tmp_path, spec_fields, expected):
    code = textwrap.dedent(f"""
        import ctypes, importlib.util, types
        origin = importlib.util.find_spec('velgrin').origin
        library = ctypes.PyDLL(origin)
        library.PyInit_velgrin.restype = ctypes.c_void_p
        create = ctypes.pythonapi.PyModule_FromDefAndSpec2
        create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        create.restype = ctypes.py_object
        spec = types.SimpleNamespace(name='velgrin', **{spec_fields!r})
        module = create(library.PyInit_velgrin(), spec, 1013)
        keys = ['__loader__', '__file__', '__package__', '__path__']
        # A new module starts with __loader__ and __package__ set to None.
        print({{k: v for k, v in vars(module).items() if k in keys and v is not None}})
    """)
    done = run_python(code, tmp_path)
    assert done.returncode == 0, done.stderr
    assert ast.literal_eval(done.stdout.strip()) == expected


def test_a_second_interpreter_is_refused(work):
    work.tool_frames([0.0, 1.5], [1024] * 2)
    message_file = work.root / "subinterpreter.txt"
    run = work.run("clip.mp4", after=textwrap.dedent(f"""
        import _testcapi
        _testcapi.run_in_subinterp('''
        try:
            import velgrin
        except ImportError as error:
            open({str(message_file)!r}, 'w').write(str(error))
        ''')
    """))
    assert run.returncode == 0, run.stderr
    assert message_file.read_text() == (
        "Interpreter change detected - this module can only be loaded into one interpreter "
        "per process.")


BLOCK_NUMPY = textwrap.dedent("""
    import importlib.abc
    class Hide(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path=None, target=None):
            if name == 'numpy' or name.startswith('numpy.'):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
    hider = Hide()
    sys.meta_path.insert(0, hider)
""")


def test_a_failing_run_fails_the_import_and_a_later_import_runs_again(work):
    work.tool_frames([0.0, 1.5, 2.5], [1024] * 3)
    code = IN_PROCESS_ARGV + BLOCK_NUMPY + textwrap.dedent("""
        import traceback
        try:
            import velgrin
        except ModuleNotFoundError as error:
            names = [f.name for f in traceback.extract_tb(error.__traceback__)]
            print('failed:', error, 'init velgrin' in names, 'velgrin' in sys.modules, flush=True)
        sys.meta_path.remove(hider)
        import velgrin
        print('second run summed', velgrin.summed_list)
    """)
    done = run_python(code, work.root)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "failed: No module named 'numpy' True False"
    assert len(lines) == 1 + 7 + 1
    assert lines[-1] == "second run summed [1.0, 1.0]"


@blind_to_leaks
def test_failing_imports_do_not_leak(work):
    work.tool_frames([0.0, 1.5], [1024] * 2)
    code = IN_PROCESS_ARGV + textwrap.dedent("""
        import gc
        sys.argv = ["launch.py"]            # no video: fails after the module exists
        def attempts(count):
            for _ in range(count):
                try:
                    import velgrin
                except IndexError:
                    pass
                else:
                    raise SystemExit("an import without a video succeeded")
            gc.collect()
            return sys.getallocatedblocks()
        attempts(50)
        before = attempts(1)
        after = attempts(500)
        print(after - before)
    """)
    done = run_python(code, work.root)
    assert done.returncode == 0, done.stderr
    growth = int(done.stdout.split()[-1])
    assert growth < 500, f"{growth} blocks kept by 500 failed imports"


def build_tool(name):
    """CMake's programs: the test environment's own (the test extras install
    them), else the PATH's."""
    beside = Path(sys.executable).parent / name
    if beside.exists():
        return str(beside)
    need(name, package="cmake")
    return shutil.which(name)


@pytest.fixture(scope="session")
def other_version_build(tmp_path_factory):
    """A build of the module that claims interpreter 3.9, with the C++ unit tests."""
    build = tmp_path_factory.mktemp("build-3.9")
    configure = [build_tool("cmake"), "-S", str(REPO), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DVELGRIN_VERSION_TEXT=3.9", "-DVELGRIN_UNIT_TESTS=ON"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    subprocess.run(configure, check=True, capture_output=True)
    subprocess.run([build_tool("cmake"), "--build", str(build)], check=True, capture_output=True)
    return build


def test_version_comparison_table(other_version_build):
    done = subprocess.run([build_tool("ctest"), "--output-on-failure"], cwd=other_version_build,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout


def test_version_mismatch_warns_and_fails_as_an_error(work, other_version_build):
    work.tool_frames([0.0, 1.5], [1024] * 2)
    running = "%d.%d" % sys.version_info[:2]
    module_dir = str(next(other_version_build.glob("velgrin*.so")).parent)
    code = f"import sys; sys.path.insert(0, {module_dir!r})\n" + IN_PROCESS_ARGV + textwrap.dedent("""
        import warnings
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter('always')
            import velgrin
        print([(w.category.__name__, str(w.message)) for w in seen if 'compiletime' in str(w.message)])
    """)
    done = run_python(code, work.root)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == repr([(
        "RuntimeWarning",
        f"compiletime version 3.9 of module 'velgrin' does not match runtime version {running}")])

    strict = run_python(code.replace("simplefilter('always')", "simplefilter('error')"), work.root)
    assert strict.returncode != 0
    assert "RuntimeWarning: compiletime version 3.9" in strict.stderr
    assert strict.stdout == ""

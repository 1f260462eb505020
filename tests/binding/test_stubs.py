"""The type stubs (zembra.pyi) against the real module: every name, every parameter, and mypy."""
import ast
import importlib
import inspect
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import zembra

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "zembra.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
DEFS = {n.name: n for n in TREE.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}


def _gen_stubs():
    tools = str(ROOT / "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    return importlib.import_module("gen_stubs")


def _stub_params(fn: ast.FunctionDef, drop_self: bool = False):
    """(name, kind, has default) of each parameter of a stub, in order."""
    a = fn.args
    plain = a.posonlyargs + a.args
    defaults = [False] * (len(plain) - len(a.defaults)) + [True] * len(a.defaults)
    out = [(p.arg, "POSITIONAL_ONLY" if i < len(a.posonlyargs) else "POSITIONAL_OR_KEYWORD", d)
           for i, (p, d) in enumerate(zip(plain, defaults))]
    out += [(p.arg, "KEYWORD_ONLY", d is not None) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return out[1:] if drop_self else out


def _real_params(obj, drop_self: bool = False):
    params = list(inspect.signature(obj).parameters.values())
    if drop_self:
        params = params[1:]
    kinds = {inspect.Parameter.POSITIONAL_ONLY: "POSITIONAL_ONLY"}
    return [(p.name, kinds.get(p.kind, p.kind.name), p.default is not p.empty) for p in params]


def test_stub_file_is_what_the_generator_writes_today():
    # A changed declaration or table without a regenerated file fails here.
    assert _gen_stubs().generate(zembra) == STUB.read_text(encoding="utf-8"), \
        "src/zembra.pyi is stale: run PYTHONPATH=build/dev/python python tools/gen_stubs.py"


def test_stub_all_lists_every_module_name_in_order():
    assigned = next(n for n in TREE.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(assigned.value) == list(zembra.__all__)
    assert len(zembra.__all__) == 250
    assert [n for n in zembra.__all__ if n not in DEFS] == []


@pytest.mark.parametrize("name", list(zembra.__all__))
def test_stub_parameters_match_the_registered_signature(name):
    obj = getattr(zembra, name)
    stub = DEFS[name]
    if isinstance(obj, type):
        assert isinstance(stub, ast.ClassDef)
        methods = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
        assert _stub_params(methods["__init__"], drop_self=True) == _real_params(obj)
        for mname, node in methods.items():
            if mname != "__init__" and not node.decorator_list:
                assert _stub_params(node, drop_self=True) == _real_params(getattr(obj, mname), drop_self=True), mname
    else:
        assert isinstance(stub, ast.FunctionDef)
        assert stub.returns is not None
        assert _stub_params(stub) == _real_params(obj)


def test_a_changed_declaration_is_refused_by_the_generator(monkeypatch):
    gen = _gen_stubs()
    functions, classes = gen.load_tables()
    functions["ols"] = functions["ols"].replace("calculate_r2", "with_r2")
    monkeypatch.setattr(gen, "load_tables", lambda: (functions, classes))
    with pytest.raises(gen.StubError, match="ols: table parameters"):
        gen.generate(zembra)


def _properties(stub_class: str):
    node = DEFS[stub_class]
    return sorted(n.name for n in node.body if isinstance(n, ast.FunctionDef)
                  and any(ast.unparse(d) == "property" for d in n.decorator_list))


def _result_classes():
    x = np.sin(np.arange(200) * 0.37) + np.cos(np.arange(200) * 0.11)
    prices = list(100.0 + np.cumsum(np.sin(np.arange(400) * 0.05)))
    tree = zembra.PriceTree()
    return [("GpOptions", zembra.gp_create_default_options()), ("GpResult", zembra.gp_correlation_dimension_auto(x)),
            ("HMMPredictionResult", zembra.hmm_trend_prediction(prices)), ("PriceTree", tree)]


def test_result_class_properties_match_the_real_instances():
    for stub_class, instance in _result_classes():
        assert type(instance).__name__ == stub_class
        real = sorted(n for n, v in vars(type(instance)).items() if inspect.isdatadescriptor(v) and not n.startswith("_"))
        assert _properties(stub_class) == real, stub_class


# Ten functions called with the documented types; run by mypy and by Python (the asserts check that
# the stubs' result types are the real ones).
GOOD = '''
import numpy as np
import zembra

x = np.linspace(1.0, 2.0, 50)
vol: np.ndarray = zembra.rolling_volatility(x, 5, 1, min_periods=3)
beta: np.ndarray = zembra.ols(np.column_stack([x, x * x]), x, calculate_r2=False)
runs: list[int] = zembra.max_range_loop([3.0, 1.0, 2.0], allow_equal=False)
total: str = zembra.sum_as_string(3, 4)
slope: float = zembra.trend(x)
dist: float = zembra.dtw_distance(x, x[::-1].copy(), radius=3)
prox: np.ndarray = zembra.check_string_proximity_matrix(["abc", "bca"])
pair: tuple[list[int], list[int]] = zembra.vectorize_sentences("a b", "b c")
ranks: np.ndarray = zembra.rank_axis1(np.ones((2, 3)), method="min", ascending=False)
hmm = zembra.hmm_trend_prediction(list(100.0 + np.sin(np.arange(400) * 0.05)), window=30)
steps: list[list[float]] = hmm.state_predictions
tree = zembra.PriceTree()
tree.build_tree(np.arange(5, dtype=np.int64), np.array([1.0, 2.0, 1.5, 3.0, 2.5]), np.ones(5))
depth: int = tree.max_depth
assert isinstance(vol, np.ndarray) and isinstance(beta, np.ndarray) and isinstance(prox, np.ndarray)
assert runs == [1, 1, 2] and total == "7" and isinstance(slope, float) and isinstance(dist, float)
assert isinstance(pair, tuple) and isinstance(pair[0], list) and isinstance(ranks, np.ndarray)
assert isinstance(steps, list) and isinstance(steps[0], list) and isinstance(depth, int)
'''
BAD = '''
import numpy as np
import zembra

vol = zembra.rolling_volatility(np.ones(10), 5, 1, min_period=3)
'''


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """One strict mypy run over both scripts (good.py, bad.py): its start and the reading of the
    stub are most of its time. Each line of its report names the script it is about."""
    pytest.importorskip("mypy")
    folder = tmp_path_factory.mktemp("mypy")
    (folder / "good.py").write_text(GOOD)
    (folder / "bad.py").write_text(BAD)
    stub_dir = pathlib.Path(zembra.__file__).parent
    # The stub of a single-module extension is read beside it without a marker file.
    assert (stub_dir / "zembra.pyi").is_file() and not (stub_dir / "py.typed").exists()
    env = dict(os.environ, MYPYPATH=str(stub_dir))
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(folder / "cache"),
                        "--strict", "good.py", "bad.py"], capture_output=True, text=True, env=env, cwd=folder)
    return folder, r


def _about(r, script):
    return [line for line in r.stdout.splitlines() if line.startswith(script + ":")]


def test_mypy_accepts_the_documented_types_and_python_agrees(mypy_run):
    folder, r = mypy_run
    # Every error is bad.py's (it has exactly one): mypy checked both and found nothing in good.py.
    assert r.returncode in (0, 1) and not r.stderr, r.stdout + r.stderr
    assert _about(r, "good.py") == [], r.stdout
    assert "in 1 file (checked 2 source files)" in r.stdout, r.stdout
    subprocess.run([sys.executable, str(folder / "good.py")], check=True, cwd=folder,
                   env=dict(os.environ, PYTHONPATH=str(pathlib.Path(zembra.__file__).parent)))


def test_mypy_rejects_a_wrong_keyword(mypy_run):
    _, r = mypy_run
    assert r.returncode == 1
    assert any('Unexpected keyword argument "min_period" for "rolling_volatility"' in line
               for line in _about(r, "bad.py")), r.stdout


def _conforms(value, ann: ast.expr) -> bool:
    """Whether a real result has the shape of a stub's result annotation."""
    if isinstance(ann, ast.BinOp):  # X | Y
        return _conforms(value, ann.left) or _conforms(value, ann.right)
    if isinstance(ann, ast.Constant) and ann.value is None:
        return value is None
    if isinstance(ann, ast.Name):
        simple = {"ndarray": np.ndarray, "float": float, "int": int, "str": str, "bool": bool, "Any": object}
        if ann.id in simple:
            return isinstance(value, simple[ann.id]) and not (ann.id == "int" and isinstance(value, bool))
        return type(value).__name__ == ann.id
    if isinstance(ann, ast.Subscript):
        outer = ann.value.id
        args = ann.slice.elts if isinstance(ann.slice, ast.Tuple) else [ann.slice]
        if outer == "list":
            return isinstance(value, list) and all(_conforms(v, args[0]) for v in value)
        if outer == "dict":
            return isinstance(value, dict) and all(_conforms(k, args[0]) and _conforms(v, args[1]) for k, v in value.items())
        if outer == "tuple":
            return isinstance(value, tuple) and len(value) == len(args) and all(map(_conforms, value, args))
    raise AssertionError(f"unhandled annotation {ast.unparse(ann)}")


_X = np.linspace(1.0, 3.0, 64)
_T = np.arange(64, dtype=np.float64) * 1e9
_I = np.arange(64, dtype=np.int64)
_M = np.random.default_rng(7).normal(size=(40, 5))
CALLS = [
    ("ols", (np.column_stack([_X, _X ** 2]), _X)),
    ("rolling_cv", (_X, 5, 1)),
    ("trend_2d", (_M, 0)),
    ("find_max_range_product", ([1.0, 3.0, 2.0],)),
    ("compute_max_eigenvalue", (_M.T @ _M,)),
    ("segment_and_correlate", (_X, _X[::-1].copy(), 5)),
    ("rolling_window_core_feature", (_X,)),
    ("distances_to_frontier", (np.tile(_X[:10] / 100, 4), 4)),
    ("calculate_lyapunov_exponent", (np.sin(np.arange(300) * 0.3),)),
    ("vectorize_sentences_list", (["a b", "b c"],)),
    ("check_string_proximity", ("abc", "bca")),
    ("factor_correlation_by_date", (np.repeat(np.arange(4, dtype=np.int64), 16), _X, _X ** 2)),
    ("fast_merge", (np.array([[1.0, 2.0]]), np.array([[1.0, 5.0]]), [0], [0])),
    ("mark_follow_groups", (_T, _X, _X)),
    ("order_contamination_bilateral", (_I, _I % 5, _I % 7, _I + 1)),
    ("fractal_dimension_boxcount", (_X, _T)),
    ("personalized_meeting_feature_names", ()),
    ("calculate_entropy_2d", (_M, 0)),
    ("calculate_entropy_2d", (_M,)),
    ("gaussian_copula_sample_py", (0.3, 5)),
    ("estimate_all_copulas", (_X, np.sin(_X))),
    ("lz_complexity_detailed", (_X,)),
    ("topk_corr_matrix", (_M, _M, 0, 2, 3, 1, True)),
    ("local_correlation", (_X, _X ** 2, 5)),
    ("tail_v2_select_by_ic_corr_abs_f32", (_M.astype(np.float32), 0.5)),
    ("get_theme_cluster_factor_names", (["s"], [2], ["none"], ["euclidean"], [0.5], [1])),
    ("get_agent_feature_names", ()),
    ("test_function", ()),
    ("query_backup", ("no-such-file.bin",)),
]


@pytest.mark.parametrize("name,args", CALLS, ids=[f"{n}-{len(a)}" for n, a in CALLS])
def test_real_results_have_the_stub_result_type(name, args):
    value = getattr(zembra, name)(*args)
    assert _conforms(value, DEFS[name].returns), (name, ast.unparse(DEFS[name].returns), repr(value)[:200])


def _stub_docstrings():
    """(stub node, the module object it describes) of every function, class, method and property."""
    for name in zembra.__all__:
        obj, node = getattr(zembra, name), DEFS[name]
        yield name, node, obj
        if isinstance(obj, type):
            for sub in node.body:
                if isinstance(sub, ast.FunctionDef) and sub.name != "__init__":
                    yield f"{name}.{sub.name}", sub, vars(obj)[sub.name]


@pytest.mark.parametrize("name,node,obj", list(_stub_docstrings()), ids=[n for n, _, _ in _stub_docstrings()])
def test_stub_docstring_is_the_module_docstring(name, node, obj):
    # What an editor shows on hover is what help() shows.
    real = obj.__doc__
    assert ast.get_docstring(node) == (inspect.cleandoc(real) if real else None)

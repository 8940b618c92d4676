"""The package's layers: every import points down or within its layer, and no module
reaches itself through its imports (lazy imports inside functions count too).
ARCHITECTURE.md names every folder of the package and the C++ core, and only those."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "quillmarpython"

# Bottom up; a module may import its own layer and the layers below it.
LAYERS = ("bindings", "domain", "pipeline", "cli")
BINDING_MODULES = {"herdbook", "allelic", "phased", "phasebank", "OverlapTally", "parentcheck", "markerqc",
                   "_herdbook"}


def module_name(path: Path) -> str:
    parts = list(path.relative_to(ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def layer_of(module: str) -> str:
    parts = module.split(".")[1:]
    if not parts:
        return "domain"  # the package's face: its version
    if parts[0] in ("cli", "__main__"):
        return "cli"
    if parts[0] == "pipeline":
        return "pipeline"
    return "bindings" if parts[0] in BINDING_MODULES else "domain"


def imported(path: Path, modules: set[str]) -> set[str]:
    """The package's modules that `path` imports, anywhere in its code."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names = [node.module] + [f"{node.module}.{alias.name}" for alias in node.names]
        else:
            continue
        found |= {name for name in names if name in modules or name.split(".")[-1] in BINDING_MODULES
                  and name.startswith("quillmarpython.")}
    return found


def import_graph() -> dict[str, set[str]]:
    paths = {module_name(p): p for p in PACKAGE.rglob("*.py")}
    modules = set(paths) | {f"quillmarpython.{name}" for name in BINDING_MODULES}
    graph = {name: imported(path, modules) - {name} for name, path in paths.items()}
    # A package's __init__ is not imported by `from package import module`.
    return {name: {t for t in targets if not (t in paths and paths[t].name == "__init__.py"
                                              and name.startswith(t + "."))} for name, targets in graph.items()}


def cycles(graph: dict[str, set[str]]) -> list[list[str]]:
    found, state, stack = [], {}, []

    def visit(node: str) -> None:
        state[node] = "open"
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def test_the_import_graph_has_no_circle():
    assert cycles(import_graph()) == []


def test_no_module_imports_a_higher_layer():
    upward = [f"{source} ({layer_of(source)}) imports {target} ({layer_of(target)})"
              for source, targets in import_graph().items() for target in sorted(targets)
              if LAYERS.index(layer_of(target)) > LAYERS.index(layer_of(source))]
    assert upward == []


@pytest.mark.parametrize("graph, expected", [
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ({"a": {"b"}, "b": {"a"}}, [["a", "b", "a"]]),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c", "a"]]),
], ids=["chain", "pair", "triangle-entered-from-outside"])
def test_the_cycle_finder_finds_circles(graph, expected):
    assert cycles(graph) == expected


def test_layer_rule_sees_an_upward_import():
    assert LAYERS.index(layer_of("quillmarpython.cli.run")) > LAYERS.index(layer_of("quillmarpython.qc"))
    assert layer_of("quillmarpython.pipeline.outputs") == "pipeline"
    assert layer_of("quillmarpython._herdbook") == "bindings"


def folders() -> set[str]:
    """Every source folder of the package, the C++ core's included, relative to the root."""
    skip = {"__pycache__"}
    return {str(p.relative_to(ROOT)) for p in PACKAGE.rglob("*")
            if p.is_dir() and not skip & set(p.parts) and any(f.is_file() for f in p.iterdir())}


def test_architecture_names_every_folder_and_only_real_ones():
    text = (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")
    named = {m.rstrip("/") for m in re.findall(r"`(quillmarpython(?:/[\w.]+)*/?)`", text)}
    named_folders = {n for n in named if not Path(n).suffix}
    assert sorted(folders() - named_folders) == [], "folders ARCHITECTURE.md does not name"
    assert sorted(n for n in named if not (ROOT / n).exists()) == [], "paths ARCHITECTURE.md names that do not exist"

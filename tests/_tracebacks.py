"""Reading the traceback entries that the extension adds to an exception.

An entry names the function ("routes.free_models.build_endpoint", or "init
routes.free_models" for the import) and points into the C++ sources: its
file name is a path relative to the project root, its line the source line
of the statement that failed.  These helpers find the entries and read the
lines they point at; they look at no source text other than those lines.
"""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCES = ROOT / "routes" / "free_models"
FUNCTIONS = (
    "get_optimal_params",
    "apply_optimal_params",
    "get_free_model_choices",
    "resolve_free_model",
    "build_endpoint",
)


def module_entries(exc):
    """The entries of ``exc`` that the module added, outermost first:
    (function name, file, line, frame globals)."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith(("routes.free_models", "init routes.free_models")):
            entries.append((code.co_name, code.co_filename, tb.tb_lineno, tb.tb_frame.f_globals))
        tb = tb.tb_next
    return entries


def source_path(filename):
    """The source file an entry names; it must be a .cpp file under
    routes/free_models/, named relative to the project root."""
    assert not Path(filename).is_absolute(), filename
    path = (ROOT / filename).resolve()
    assert path.suffix == ".cpp" and path.parent == SOURCES.resolve(), filename
    assert path.is_file(), filename
    return path


def source_lines(filename):
    return source_path(filename).read_text(encoding="utf-8").splitlines()


def source_line(filename, lineno):
    lines = source_lines(filename)
    assert 1 <= lineno <= len(lines), (filename, lineno)
    return lines[lineno - 1]


def _ends_statement(line):
    code = line.split("//")[0].rstrip()
    return not code or code.endswith((";", "{", "}")) or code.lstrip().startswith("#")


def statement_text(filename, lineno, reach=6):
    """The text of the statement that holds line ``lineno``: the lines around
    it back to the end of the previous statement and on to the end of its
    own (a statement may be wrapped over several lines)."""
    lines = source_lines(filename)
    first = last = lineno - 1
    while first > 0 and lineno - first < reach and not _ends_statement(lines[first - 1]):
        first -= 1
    while last < len(lines) - 1 and last - lineno < reach and not _ends_statement(lines[last]):
        last += 1
    return "\n".join(lines[first : last + 1])


def mentions(text, word):
    """Whether ``word`` appears in ``text``, ignoring letter case and
    underscores (so "FREE_API_BASE" matches "free_api_base" and "FreeApiBase")."""

    def squash(s):
        return re.sub(r"_", "", s).lower()

    return squash(word) in squash(text)


def definition(module, name):
    """(file, line) of the definition of ``name``, as its code object records it
    (the argument errors' entries point there too)."""
    code = getattr(module, name).__code__
    return code.co_filename, code.co_firstlineno


def body(module, name):
    """(file, first line, last line) of the body of ``name``: from its
    definition to the line before the next definition of one of the five
    functions in the same file (or to the end of the file)."""
    filename, start = definition(module, name)
    later = [
        line
        for other in FUNCTIONS
        for other_file, line in [definition(module, other)]
        if other_file == filename and line > start
    ]
    end = min(later) - 1 if later else len(source_lines(filename))
    return filename, start, end

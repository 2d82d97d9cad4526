#!/usr/bin/env python3
"""Reads the reader's #include lines and CMake link lines and fails on a dependency
that points the wrong way.

Floors, lowest first:

    base  <-  backoffice, game_io, lighting  <-  kiosk, update  <-  screens  <-  operator  <-  app

(`protocol`, the wire format shared with the reference back office, sits beside
`base` at the bottom; `resources` holds no code the others include.) A folder may
include its own files and those of the folders listed for it below; anything else is
a wrong-way include, and any cycle between folders fails too. Files that the folders'
CMakeLists.txt put into pellindrow_core may include no Qt Widgets or Qt WebEngine
header and no file of pellindrow_ui, and pellindrow_core may link neither.

An include is resolved as the compiler resolves it (quoted: beside the including file
first, then from the source root; angle brackets: from the source root), so
"../screens/MainWindow.h", "base/../screens/MainWindow.h" and <screens/MainWindow.h>
are all the same file.

Usage: check_layers.py SOURCE_DIR [--inject FILE:HEADER] [--inject-system FILE:HEADER]
                       [--inject-link TARGET:LIBRARY] [--expect-problem TEXT]
  --inject / --inject-system pretend FILE also includes "HEADER" / <HEADER>;
  --inject-link pretends TARGET also links LIBRARY;
  --expect-problem turns the run into a guard test: it passes only when the check
  fails and one of its problems contains TEXT (so a crash or a failure for another
  reason does not count as catching the fault).
"""
import os
import re
import sys

ALLOWED = {
    "base": set(),
    "protocol": set(),
    "resources": set(),
    "backoffice": {"base", "protocol"},
    "game_io": {"base"},
    "lighting": {"base"},
    "kiosk": {"base", "backoffice", "game_io", "lighting"},
    "update": {"base", "backoffice", "lighting"},
    "screens": {"base", "backoffice", "game_io", "lighting", "kiosk", "update", "resources"},
    "operator": {"base", "backoffice", "game_io", "lighting", "kiosk", "update", "screens", "resources"},
    "app": {"base", "backoffice", "game_io", "lighting", "kiosk", "update", "screens", "operator", "resources"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE = re.compile(r"\.(h|hpp|cpp|cc|inc)$")
QT_INCLUDE_DIRS = ["/usr/include/x86_64-linux-gnu/qt6", "/usr/include/aarch64-linux-gnu/qt6",
                   "/usr/include/arm-linux-gnueabihf/qt6", "/usr/include/qt6"]
UI_MODULES = ("QtWidgets", "QtWebEngineWidgets", "QtWebEngineCore", "QtWebEngineQuick", "QtOpenGLWidgets")
UI_LIBRARIES = re.compile(r"^(Qt6?::(Widgets|WebEngine\w*|OpenGLWidgets|Quick\w*)|pellindrow_ui)$")
CMAKE_COMMAND = r"{cmd}\(\s*{target}\b([^)]*)\)"


def widget_headers():
    """Every header name that Qt Widgets or Qt WebEngine installs."""
    names = set()
    for base in QT_INCLUDE_DIRS:
        for module in UI_MODULES:
            folder = os.path.join(base, module)
            if os.path.isdir(folder):
                names.update(os.listdir(folder))
                names.update(module + "/" + n for n in os.listdir(folder))
                names.add(module)
    return names


def cmake_files(root):
    files = [os.path.join(root, "CMakeLists.txt")]
    files += [os.path.join(root, folder, "CMakeLists.txt") for folder in ALLOWED]
    return [f for f in files if os.path.exists(f)]


def strip_comments(text):
    return re.sub(r"#[^\n]*", "", text)


def library_files(root, library):
    """Files a folder's CMakeLists.txt adds to `library` with target_sources."""
    files = set()
    for cmake in cmake_files(root):
        folder = os.path.relpath(os.path.dirname(cmake), root)
        text = strip_comments(open(cmake, encoding="utf-8").read())
        for block in re.findall(CMAKE_COMMAND.format(cmd="target_sources", target=library), text):
            for name in block.split():
                if name not in ("PRIVATE", "PUBLIC", "INTERFACE"):
                    files.add(os.path.normpath(os.path.join(folder, name)))
    return files


def linked_libraries(root, target):
    """What the CMake files link `target` with, and where."""
    links = []
    for cmake in cmake_files(root):
        text = strip_comments(open(cmake, encoding="utf-8").read())
        for block in re.findall(CMAKE_COMMAND.format(cmd="target_link_libraries", target=target), text):
            for name in block.split():
                if name not in ("PRIVATE", "PUBLIC", "INTERFACE"):
                    links.append((os.path.relpath(cmake, root), name))
    return links


def resolve(root, including, quote, header):
    """The project file an include names (relative to the root), or None when it names
    a file outside the source tree (a system or generated header)."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(including), header))
    candidates.append(header)
    for candidate in candidates:
        path = os.path.normpath(candidate)
        if path.startswith(".."):
            continue
        if os.path.isfile(os.path.join(root, path)):
            return path
    return None


def floor(path):
    head = path.split(os.sep, 1)[0]
    return head if head in ALLOWED else None


def check(root, injected, injected_links):
    problems = []
    edges = {}
    core = library_files(root, "pellindrow_core")
    ui = library_files(root, "pellindrow_ui")
    if not core:
        problems.append("no core files found: the check would have nothing to read")
    widgets = widget_headers()
    if not widgets:
        problems.append("no Qt Widgets headers found to check against")

    for cmake, library in linked_libraries(root, "pellindrow_core") + injected_links.get("pellindrow_core", []):
        if UI_LIBRARIES.match(library):
            problems.append(f"{cmake}: pellindrow_core links the window library {library}")

    checked = 0
    for folder in ALLOWED:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                checked += 1
                path = os.path.relpath(os.path.join(dirpath, name), root)
                src = floor(path)
                text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
                for quote, header in INCLUDE.findall(text) + injected.get(path, []):
                    target_path = resolve(root, path, quote, header)
                    if target_path is None:
                        if quote == "<" and path in core and header in widgets:
                            problems.append(f"{path}: core code includes the widget header <{header}>")
                        continue
                    if path in core and target_path in ui:
                        problems.append(f"{path}: core code includes the window file {header}")
                    target = floor(target_path)
                    if target is None:
                        problems.append(f"{path}: includes {header}, which is outside the reader's floors")
                        continue
                    if target == src:
                        continue
                    edges.setdefault(src, set()).add(target)
                    if target not in ALLOWED[src]:
                        problems.append(f"{path}: {src} may not include {header} ({target})")
    if checked == 0:
        problems.append("no source files found under " + root)

    # A cycle between folders, whatever the table says.
    state = {}

    def visit(node, stack):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                problems.append("folder cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    summary = (f"{len(core)} core files, {len(ui)} window files, {checked} files read, "
               f"{sum(len(v) for v in edges.values())} folder dependencies")
    return problems, summary


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    root = os.path.abspath(argv[1])
    injected = {}
    injected_links = {}
    expected = None
    args = argv[2:]
    if len(args) % 2:
        print("options take one value each")
        return 2
    for option, value in zip(args[::2], args[1::2]):
        if option in ("--inject", "--inject-system"):
            path, header = value.split(":", 1)
            injected.setdefault(os.path.normpath(path), []).append(('"' if option == "--inject" else "<", header))
        elif option == "--inject-link":
            target, library = value.split(":", 1)
            injected_links.setdefault(target, []).append(("--inject-link", library))
        elif option == "--expect-problem":
            expected = value
        else:
            print("unknown option " + option)
            return 2

    problems, summary = check(root, injected, injected_links)
    for p in problems:
        print(p)
    if expected is not None:
        if any(expected in p for p in problems):
            print(f"caught as expected: {expected}")
            return 0
        print(f"NOT caught: no problem mentions {expected!r} ({summary})")
        return 1
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print(f"layering ok: {summary}, all pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

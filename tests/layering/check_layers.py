#!/usr/bin/env python3
"""Reads the reader's #include lines and fails on a dependency that points the wrong way.

Layers, lowest first: app (settings, clock, log, commands, task) <- backoffice,
game_io, lighting <- kiosk, update <- screens <- operator <- the application object
(app/App.*, app/AppUpdate.*, app/main.cpp). A folder may include its own files and those of the folders
listed for it below; anything else is a wrong-way include, and any cycle between
folders fails too. Files that the folders' CMakeLists.txt put into pellindrow_core may
include no Qt Widgets or Qt WebEngine header and no file of pellindrow_ui.

Usage: check_layers.py SOURCE_DIR [--inject FILE:HEADER ...]
  --inject pretends FILE also includes "HEADER", --inject-system <HEADER> (to show
  that the check catches them).
"""
import os
import re
import sys

ALLOWED = {
    "app": set(),
    "resources": set(),
    "backoffice": {"app"},
    "game_io": {"app"},
    "lighting": {"app"},
    "kiosk": {"app", "backoffice", "game_io", "lighting"},
    "update": {"app", "backoffice", "lighting"},
    "screens": {"app", "backoffice", "game_io", "lighting", "kiosk", "update", "resources"},
    "operator": {"app", "backoffice", "game_io", "lighting", "kiosk", "update", "screens", "resources"},
    "main": {"app", "backoffice", "game_io", "lighting", "kiosk", "update", "screens", "operator", "resources"},
}
TOP_FILES = re.compile(r"^app/(App\.(h|cpp)|AppUpdate\.(h|cpp)|main\.cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
SOURCE = re.compile(r"\.(h|hpp|cpp|cc)$")
QT_INCLUDE_DIRS = ["/usr/include/x86_64-linux-gnu/qt6", "/usr/include/aarch64-linux-gnu/qt6", "/usr/include/qt6"]
UI_MODULES = ("QtWidgets", "QtWebEngineWidgets", "QtWebEngineCore", "QtWebEngineQuick")


def component(path):
    if TOP_FILES.match(path):
        return "main"
    head = path.split("/", 1)[0]
    return head if head in ALLOWED else None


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


def library_files(root, library):
    """Files a folder's CMakeLists.txt adds to `library` with target_sources."""
    files = set()
    for folder in ALLOWED:
        cmake = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.exists(cmake):
            continue
        text = open(cmake, encoding="utf-8").read()
        for block in re.findall(r"target_sources\(\s*" + library + r"\s+PRIVATE([^)]*)\)", text):
            for name in block.split():
                files.add(os.path.normpath(os.path.join(folder, name)))
    return files


def main(argv):
    root = os.path.abspath(argv[1])
    injected = {}
    for i, arg in enumerate(argv):
        if arg in ("--inject", "--inject-system"):
            path, header = argv[i + 1].split(":", 1)
            injected.setdefault(path, []).append(('"' if arg == "--inject" else "<", header))

    problems = []
    edges = {}
    core = library_files(root, "pellindrow_core")
    ui = library_files(root, "pellindrow_ui")
    widgets = widget_headers()
    if not widgets:
        problems.append("no Qt Widgets headers found to check against")

    for folder in ALLOWED:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                full = os.path.join(dirpath, name)
                path = os.path.relpath(full, root)
                src = component(path)
                text = open(full, encoding="utf-8", errors="replace").read()
                includes = INCLUDE.findall(text) + injected.get(path, [])
                for quote, header in includes:
                    if quote == "<":
                        if path in core and header in widgets:
                            problems.append(f"{path}: core code includes the widget header <{header}>")
                        continue
                    target = component(header)
                    if target is None:
                        continue
                    if path in core and os.path.normpath(header) in ui:
                        problems.append(f"{path}: core code includes the window file {header}")
                    if target == src:
                        continue
                    edges.setdefault(src, set()).add(target)
                    if target not in ALLOWED[src]:
                        problems.append(f"{path}: {src} may not include {header} ({target})")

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

    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layering problem(s)")
        return 1
    print(f"layering ok: {len(core)} core files, {len(ui)} window files, "
          f"{sum(len(v) for v in edges.values())} folder dependencies, all pointing down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The native libraries' includes against their CMake link dependencies.

A file under src/<lib> may include "pexil/<other>/..." only when a target of src/<lib>
reaches a target of src/<other>: its own link libraries (public and private), and what those
pass on (their public ones, on and on), as CMake resolves include folders. And no libraries
include each other round a circle. The link graph comes from the build (tests/tree/CMakeLists.txt
writes it); prints each finding, exits 1 on any.

    native_includes.py <source dir> <link graph file>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]pexil/([A-Za-z0-9_]+)/', re.M)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".c", ".cc", ".inc")


def read_graph(path):
    """target -> (its folder's name, direct links, links passed on)."""
    graph = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            target, folder, links, passed = (line.split("\t") + ["", "", ""])[:4]
            split = lambda s: [x for x in s.split(",") if x]
            graph[target] = (os.path.basename(folder.rstrip("/")), split(links), split(passed))
    return graph


def reach(graph, target):
    """The targets whose headers `target` may include: itself, its links, and what they pass on."""
    seen = {target}
    todo = list(graph[target][1])
    while todo:
        t = todo.pop()
        if t in seen or t not in graph:
            continue
        seen.add(t)
        todo.extend(graph[t][2])
    return seen


def includes_of(src_root, lib):
    """(file, line number, included library) for every pexil include under src/<lib>."""
    out = []
    for dirpath, _, files in os.walk(os.path.join(src_root, lib)):
        for name in sorted(files):
            if not name.endswith(SOURCE_ENDINGS):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                out.append((os.path.relpath(path, os.path.dirname(src_root)), line, m.group(1)))
    return out


def circles(edges):
    """Each circle of the library include graph once, as a list of libraries."""
    found, state, stack = [], {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                found.append(stack[stack.index(m):] + [m])
            elif m not in state:
                visit(m)
        stack.pop()
        state[n] = 2

    for n in sorted(edges):
        if n not in state:
            visit(n)
    return found


def check(source_dir, graph_file):
    src_root = os.path.join(source_dir, "src")
    graph = read_graph(graph_file)
    by_folder = {}
    for target, (folder, _, _) in graph.items():
        by_folder.setdefault(folder, []).append(target)
    findings = []
    edges = {}
    for lib in sorted(by_folder):
        reachable = set()
        for t in by_folder[lib]:
            reachable |= {graph[r][0] for r in reach(graph, t) if r in graph}
        for path, line, other in includes_of(src_root, lib):
            if other == lib:
                continue
            edges.setdefault(lib, set()).add(other)
            if other not in by_folder:
                findings.append(f"{path}:{line}: includes pexil/{other}/, which no library of src/ provides")
            elif other not in reachable:
                findings.append(f"{path}:{line}: includes pexil/{other}/, but {', '.join(sorted(by_folder[lib]))} "
                                f"does not link {', '.join(sorted(by_folder[other]))}")
    for c in circles(edges):
        findings.append("libraries include each other round a circle: " + " -> ".join(c))
    return findings


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    findings = check(argv[1], argv[2])
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks the include lines of the C++ code against layers.txt.

Two rules: an include from one folder to another must follow an allowed
arrow (read transitively), and inside a folder no two files (a .h and its
.cpp count as one) may reach each other. Prints every breach and exits 1 when
there is one. Usage: check_layers.py [source root]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_SUFFIXES = ('.h', '.cpp', '.c', '.inc')


def read_rules(path):
    allowed, ties, edges = {}, set(), set()
    with open(path, encoding='utf-8') as f:
        for raw in f:
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            head, _, rest = line.partition(':')
            if head == 'tie':
                folder, *files = rest.split()
                ties.add((folder, frozenset(files)))
            elif head == 'edge':
                source, target = rest.split()
                edges.add((source, target))
            else:
                allowed[head] = set(rest.split())
    return allowed, ties, edges


def closure(allowed):
    reach = {}
    for start in allowed:
        seen, todo = set(), list(allowed[start])
        while todo:
            folder = todo.pop()
            if folder in seen:
                continue
            seen.add(folder)
            todo.extend(allowed.get(folder, ()))
        reach[start] = seen
    return reach


def folders(root):
    """(layer name, folder path) of every folder whose includes are checked."""
    found = []
    for top in ('src', 'tests'):
        base = os.path.join(root, top)
        for name in sorted(os.listdir(base)):
            path = os.path.join(base, name)
            if not os.path.isdir(path):
                continue
            if top == 'src' or name == 'support':
                found.append((name, path))
            else:
                found.append(('tests/' + name, path))
    for name in ('app', 'cli-app', 'bench'):
        found.append((name, os.path.join(root, name)))
    return found


def target_folder(root, include, own):
    """The layer an include names: src/<x>, app and tests/support come first
    on the include path; anything else under tests/ is a test folder."""
    first, sep, _ = include.partition('/')
    if not sep or first == own:
        return own
    # A folder of src/ (its generated headers live in the build tree), app/.
    if os.path.isdir(os.path.join(root, 'src', first)) or os.path.exists(os.path.join(root, include)):
        return first
    if first == 'support':
        return first
    return 'tests/' + first


def stem(name):
    return os.path.splitext(os.path.basename(name))[0]


def cycles(graph):
    """Strongly connected groups of more than one node (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in graph.get(node, ()):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                group.append(top)
                if top == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..', '..')
    allowed, ties, edges = read_rules(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'layers.txt'))
    reach = closure(allowed)
    all_folders = folders(root)
    breaches = []
    for layer, path in all_folders:
        rule = 'tests' if layer.startswith('tests/') else layer
        if rule not in reach:
            breaches.append(f'{layer}: no line in layers.txt')
            continue
        graph = {}
        for name in sorted(os.listdir(path)):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            with open(os.path.join(path, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            node = stem(name)
            graph.setdefault(node, set())
            for include in INCLUDE.findall(text):
                target = target_folder(root, include, layer)
                if target == layer:
                    other = stem(include)
                    if other != node:
                        graph[node].add(other)
                elif target not in reach[rule] and (layer, target) not in edges:
                    breaches.append(f'{layer}/{name}: includes "{include}" ({layer} -> {target} is not allowed)')
        for group in cycles(graph):
            if any(folder == layer and set(group) <= files for folder, files in ties):
                continue
            breaches.append(f'{layer}: files reach each other: {" <-> ".join(group)}')
    for line in breaches:
        print(line)
    return 1 if breaches else 0


if __name__ == '__main__':
    sys.exit(main())

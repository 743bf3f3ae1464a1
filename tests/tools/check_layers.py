#!/usr/bin/env python3
"""Checks that no source file includes across a forbidden edge of the project's layers.

    check_layers.py SOURCE_ROOT        checks the tree, prints every forbidden include, exit 1 if any
    check_layers.py --self-test        checks that a tree with forbidden includes is caught

The layers and what each may include (project paths as written in #include "..."):
  driver/               driver/ only (it imports its platform, never the host's implementation)
  driver/port_manager/  driver/port_manager/, driver/platform/ and, of the hardware framework, only
                        the operation table (hardware_object.h) and the interrupt-type bits: the
                        port manager reaches the port classes through the operation table alone
  sim/                  sim/, driver/platform/
  host/                 host/, sim/, driver/platform/
  devmgr/               devmgr/, host/, sim/, driver/platform/
  tools/                tools/, devmgr/, host/, sim/, driver/platform/, and its own folder
"""
import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

PLATFORM = ("driver/platform/",)
PORT_MANAGER_HARDWARE = ("driver/hardware/hardware_object.h", "driver/hardware/interrupt_types.h")

# (layer prefix, allowed include prefixes); the longest matching layer decides.
LAYERS = [
    ("driver/port_manager/", ("driver/port_manager/",) + PLATFORM + PORT_MANAGER_HARDWARE),
    ("driver/", ("driver/",)),
    ("sim/", ("sim/",) + PLATFORM),
    ("host/", ("host/", "sim/") + PLATFORM),
    ("devmgr/", ("devmgr/", "host/", "sim/") + PLATFORM),
    ("tools/", ("tools/", "devmgr/", "host/", "sim/") + PLATFORM),
]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def layer_of(path):
    best = None
    for prefix, allowed in LAYERS:
        if path.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, allowed)
    return best


def allowed_include(path, included, root):
    layer = layer_of(path)
    if layer is None:
        return True
    _, allowed = layer
    # A file's own folder (tools keep their headers beside their sources).
    local = os.path.normpath(os.path.join(os.path.dirname(path), included))
    if os.path.exists(os.path.join(root, local)) and "/" not in included:
        return True
    return any(included == a or (a.endswith("/") and included.startswith(a)) for a in allowed)


def check(root):
    problems = []
    for top in ("driver", "sim", "host", "devmgr", "tools"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                full = os.path.join(folder, name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match and not allowed_include(path, match.group(1), root):
                            problems.append(f"{path}:{number}: includes \"{match.group(1)}\", "
                                            f"which the {layer_of(path)[0]} layer may not use")
    return problems


def self_test():
    cases = {
        "driver/board/x.cpp": '#include "host/hardware_host.h"\n',
        "driver/port_manager/y.cpp": '#include "driver/uart16550/uart16550_port.h"\n',
        "sim/z.cpp": '#include "host/interrupt_controller.h"\n',
        "host/w.cpp": '#include "driver/port_manager/port_device.h"\n',
        "driver/port_manager/ok.cpp": '#include "driver/hardware/hardware_object.h"\n',
        "tools/t/a.cpp": '#include "b.h"\n#include "sim/bus.h"\n',
        "tools/t/b.h": "\n",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in cases.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        found = {p.split(":")[0] for p in check(root)}
    expected = {"driver/board/x.cpp", "driver/port_manager/y.cpp", "sim/z.cpp", "host/w.cpp"}
    if found != expected:
        print(f"self-test: caught {sorted(found)}, expected {sorted(expected)}")
        return 1
    print("self-test: every forbidden include caught, the allowed ones passed")
    return 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) across a forbidden edge")
        return 1
    print("every include stays inside its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Checks every include of src/ against the layers: a folder includes only its own headers and
those of the folders it is allowed to build on. Prints each include that runs back up and exits 1
when there is one."""
import pathlib
import re
import sys

# Each folder with the folders it may include besides itself. Lower layers first.
ALLOWED = {
    "shell": [],
    "sites": ["shell"],
    "server": ["shell"],
    "messaging": ["shell", "sites", "server"],
    "engines/printers": ["shell", "sites", "server", "messaging"],
    # The watchers watch the printer layer: it is beneath them.
    "watch": ["shell", "sites", "server", "messaging", "engines/printers"],
    "serial": ["shell", "sites", "server", "messaging"],
    "scan": ["shell", "sites", "server", "messaging"],
    "scan/host": ["shell", "sites", "server", "messaging", "scan"],
    "jobs": ["shell", "sites", "server", "messaging", "engines/printers", "watch", "serial", "scan"],
    "engines": ["shell", "sites", "server", "messaging", "engines/printers", "watch", "serial", "scan", "jobs"],
    "shell/app": ["shell", "sites", "server", "messaging", "engines/printers", "watch", "serial", "scan", "jobs",
                  "engines"],
    "shell/ui": ["shell", "sites", "server", "messaging", "engines/printers", "watch", "serial", "scan", "jobs",
                 "engines", "shell/app"],
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative: str) -> str | None:
    """The folder a file (or an included header) belongs to: the longest listed folder holding it
    directly."""
    parent = str(pathlib.PurePosixPath(relative).parent)
    return parent if parent in ALLOWED else None


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in"):
            continue
        relative = path.relative_to(src).as_posix()
        own = folder_of(relative)
        if own is None:
            faults.append(f"{relative}: not in a folder of the layers")
            continue
        for included in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = folder_of(included)
            if target is None:
                if "/" in included:
                    faults.append(f"{relative}: includes {included}, which is in no folder of the layers")
                continue  # a generated header of the build (BuildSettings.h)
            if target != own and target not in ALLOWED[own]:
                faults.append(f"{relative}: includes {included} ({own} may not build on {target})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

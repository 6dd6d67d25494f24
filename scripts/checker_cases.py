"""Runs a tree checker (check_layers.py, check_sources.py) on small trees made
in temporary folders: the clean tree must pass, and each fault added to it
must fail with exactly one report line containing the expected text."""
import os
import subprocess
import sys
import tempfile


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run(checker, root):
    done = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
    return done.returncode, done.stdout


def run_cases(name, checker, clean, faults):
    """faults: (what the case shows, {path: text} added to the clean tree,
    the text the one report line must contain). Answers the exit status."""
    failures = []
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, clean)
        code, out = run(checker, root)
        if code != 0:
            failures.append(f"the clean tree fails ({code}):\n{out}")
    for what, added, expected in faults:
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, clean)
            make_tree(root, added)
            code, out = run(checker, root)
            if code != 1 or expected not in out or len(out.strip().splitlines()) != 1:
                failures.append(f"{what}: exit {code}, expected one line containing {expected!r}, got:\n{out}")
    for f in failures:
        print("FAIL", f)
    print(f"{name}: {1 + len(faults) - len(failures)} of {1 + len(faults)} cases hold")
    return 1 if failures else 0

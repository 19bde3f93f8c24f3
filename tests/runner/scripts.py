"""The project's scripts as modules, for their tests: each script's top level run, as an import
runs it (their own entry points stay behind their __main__ checks); the stand-ins and trees they
are run over."""
import os
import shutil
import subprocess
import types

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def load(relative, name):
    """The script at RELATIVE (to the tree's root) as the module NAME."""
    path = os.path.join(ROOT, relative)
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def work_tree(repo):
    """A git repository in REPO as one in use: .gitignore (of "ignored"), "kept" and "removed"
    committed, then "new" and "ignored" written and "removed" deleted. What git tracks and would
    track, less what is gone: .gitignore, kept and new."""
    os.makedirs(repo, exist_ok=True)
    git = ("git", "-C", repo, "-c", "user.name=t", "-c", "user.email=t@invalid")
    for name, text in ((".gitignore", "ignored\n"), ("kept", "1"), ("removed", "2")):
        with open(os.path.join(repo, name), "w") as f:
            f.write(text)
    subprocess.run([*git, "init", "-q"], check=True)
    subprocess.run([*git, "add", "."], check=True)
    subprocess.run([*git, "commit", "-qm", "t"], check=True)
    for name in ("new", "ignored"):
        with open(os.path.join(repo, name), "w") as f:
            f.write(name)
    os.remove(os.path.join(repo, "removed"))
    return git


def copy_tree(dest):
    """What git tracks and would track of this tree, copied to DEST."""
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-co", "--exclude-standard"],
                           capture_output=True, text=True, check=True).stdout.splitlines()
    for name in files:
        if os.path.exists(os.path.join(ROOT, name)):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(dest, name))


def executable(path, text):
    """The script TEXT at PATH, its directories made, ready to run."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def deb(root, files, out):
    """The package orlix of FILES (path: text; DEBIAN/conffiles among them if any), made in ROOT
    and built to OUT."""
    files = dict(files, **{"DEBIAN/control": "Package: orlix\nVersion: 1.0-1\nArchitecture: all\n"
                                             "Maintainer: t <t@invalid>\nDescription: t\n"})
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(os.path.join(root, path), mode) as f:
            f.write(text)
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", root, out], check=True,
                   capture_output=True)


def stand_in(directory, name, text):
    """The environment in which the program NAME is TEXT (a script), made in DIRECTORY/bin."""
    executable(os.path.join(directory, "bin", name), text)
    return dict(os.environ, PATH=os.path.join(directory, "bin") + ":" + os.environ["PATH"])


def alive(pid):
    """pid is a process that has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False

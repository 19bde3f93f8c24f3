"""scripts/build-deb's choice of build, over a stand-in dpkg-buildpackage that records how it was
called: a build that fails fails it, with its log's end; natively with the unit suites (also where
--arch names this machine's architecture), cross without them, the caller's build options kept, the
tree built as it stands (what git tracks and would track, less what is gone), and the tree's copy
gone afterwards. And the package's own choice (debian/rules): the unit suites built unless the
build option or the build profile nocheck is set, as any builder of Debian packages may set either
alone."""
import os
import shutil
import subprocess
import tempfile
import unittest

import scripts

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FAKE = """#!/bin/sh
echo "$DEB_BUILD_OPTIONS | $*" >"$BUILD_DEB_CALLED"
find . -type f ! -path './.git/*' | sort >"$BUILD_DEB_CALLED.files"
"""


def build(tmp, root, *args):
    """Runs ROOT's scripts/build-deb with ARGS over the stand-in; its options, its arguments and
    the files of the tree it built."""
    called = os.path.join(tmp, "called")
    env = dict(scripts.stand_in(tmp, "dpkg-buildpackage", FAKE), BUILD_DEB_CALLED=called,
               DEB_BUILD_OPTIONS="noautodbgsym")
    subprocess.run([os.path.join(root, "scripts", "build-deb"), *args], env=env, check=True)
    with open(called) as f:
        options, arguments = f.read().strip().split(" | ")
    with open(called + ".files") as f:
        return options.split(), arguments, f.read().split()


class BuildDeb(unittest.TestCase):
    def test_native_builds_run_the_unit_suites_and_cross_builds_do_not(self):
        native = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                text=True, check=True).stdout.strip()
        foreign = "armhf" if native != "armhf" else "arm64"
        for args, cross in (([], False), (["--arch", native], False),
                            (["--arch", foreign], True)):
            with self.subTest(args=args), tempfile.TemporaryDirectory() as tmp:
                out = os.path.join(tmp, "out")
                options, arguments, _ = build(tmp, ROOT, *args, out)
                self.assertEqual(("nocheck" in options, "-Pnocheck" in arguments.split(),
                                  ("-a " + foreign) in arguments), (cross, cross, cross))
                self.assertIn("noautodbgsym", options)
                self.assertEqual(os.listdir(out), ["build.log"])

    def test_the_source_package_alone_without_the_build_dependencies(self):
        with tempfile.TemporaryDirectory() as tmp:
            _, arguments, _ = build(tmp, ROOT, "--source", os.path.join(tmp, "out"))
        self.assertEqual(arguments, "-us -uc -S -d")

    def test_the_tree_as_it_stands(self):
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "tree")
            scripts.work_tree(tree)
            os.mkdir(os.path.join(tree, "scripts"))
            shutil.copy(os.path.join(ROOT, "scripts", "build-deb"), os.path.join(tree, "scripts"))
            _, _, files = build(tmp, tree, os.path.join(tmp, "out"))
        self.assertEqual(files, ["./.gitignore", "./kept", "./new", "./scripts/build-deb"])


    def test_a_build_that_fails_fails_it_with_the_end_of_its_log(self):
        with tempfile.TemporaryDirectory() as tmp:
            env = scripts.stand_in(tmp, "dpkg-buildpackage",
                                   "#!/bin/sh\necho broken rules\nexit 2\n")
            r = subprocess.run([os.path.join(ROOT, "scripts", "build-deb"), os.path.join(tmp, "o")],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "broken rules\nbuild-deb: dpkg-buildpackage failed\n")


class Rules(unittest.TestCase):
    def test_the_unit_suites_are_built_unless_the_nocheck_option_or_profile_is_set(self):
        for options, profiles, tests in (("", "", "ON"), ("parallel=4", "cross", "ON"),
                                         ("parallel=4 nocheck", "", "OFF"),
                                         ("", "cross nocheck", "OFF")):
            with self.subTest(options=options, profiles=profiles):
                said = subprocess.run(
                    ["make", "-s", "-n", "-f", "debian/rules", "override_dh_auto_configure"],
                    cwd=ROOT, env=dict(os.environ, DEB_BUILD_OPTIONS=options,
                                       DEB_BUILD_PROFILES=profiles),
                    stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertIn(" -DORLIX_TESTS=%s " % tests, said)


if __name__ == "__main__":
    unittest.main()

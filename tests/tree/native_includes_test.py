"""The include check against small trees of its own: a clean one passes; an include of a
library the target does not reach, and two libraries that include each other, are found."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import native_includes  # noqa: E402


class Tree:
    """src/<lib>/src/<lib>.cpp with the given pexil includes, and a link graph."""

    def __init__(self, root, includes, links):
        self.root = root
        for lib, others in includes.items():
            os.makedirs(os.path.join(root, "src", lib, "src"), exist_ok=True)
            with open(os.path.join(root, "src", lib, "src", lib + ".cpp"), "w", encoding="utf-8") as f:
                f.write("".join(f'#include "pexil/{o}/{o}.hpp"\n' for o in others))
        self.graph = os.path.join(root, "links.txt")
        with open(self.graph, "w", encoding="utf-8") as f:
            for lib, (direct, passed) in links.items():
                f.write(f"pexil_{lib}\t{root}/src/{lib}\t{','.join(direct)}\t{','.join(passed)}\n")

    def findings(self):
        return native_includes.check(self.root, self.graph)


class NativeIncludes(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_reach_through_public_links_passes(self):
        # top links mid publicly; mid passes base on: top may include base's headers.
        t = Tree(self.tmp.name, {"base": [], "mid": ["base"], "top": ["mid", "base", "top"]},
                 {"base": ([], []), "mid": (["pexil_base"], ["pexil_base"]), "top": (["pexil_mid"], ["pexil_mid"])})
        self.assertEqual(t.findings(), [])

    def test_planted_include_of_an_unlinked_library_fails(self):
        # top reaches base only through mid's private link, which passes no headers on.
        t = Tree(self.tmp.name, {"base": [], "mid": ["base"], "top": ["base"]},
                 {"base": ([], []), "mid": (["pexil_base"], []), "top": (["pexil_mid"], ["pexil_mid"])})
        self.assertEqual(t.findings(),
                         ["src/top/src/top.cpp:1: includes pexil/base/, but pexil_top does not link pexil_base"])

    def test_circle_and_unknown_library_found(self):
        t = Tree(self.tmp.name, {"a": ["b"], "b": ["a", "gone"]},
                 {"a": (["pexil_b"], ["pexil_b"]), "b": (["pexil_a"], ["pexil_a"])})
        found = t.findings()
        self.assertIn("src/b/src/b.cpp:2: includes pexil/gone/, which no library of src/ provides", found)
        self.assertIn("libraries include each other round a circle: a -> b -> a", found)


if __name__ == "__main__":
    unittest.main()

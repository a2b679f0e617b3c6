"""Rounds of sides measured against each other in one run, for the Python benches.

The sides' order turns every round, so a change in the machine's load meets each side alike;
each round's paired ratio is kept and the figures are the spread of those ratios. A side that
fails (short or wrong bytes, an error) raises Failed: its round is reported and gives no
figure, and the bench prints no verdict over it and ends non-zero."""
import statistics


class Failed(Exception):
    pass


class Rounds:
    def __init__(self, names, lower_is_better):
        self.names = names
        self.lower = lower_is_better
        self.figures = [[] for _ in names]  # whole rounds only
        self.total = 0
        self.failed = 0

    def whole(self):
        return self.total > 0 and self.failed == 0

    def ratios(self, k=1):
        """The first side against side k, round by round (their time over ours, or our rate over
        theirs): above 1 means the first did better."""
        ours, theirs = self.figures[0], self.figures[k]
        return [t / o if self.lower else o / t for o, t in zip(ours, theirs)]

    def medians(self):
        return [statistics.median(f) for f in self.figures]

    def spread(self, k=1):
        """'median m (lowest a, highest b)' of the paired ratios against side k."""
        q = self.ratios(k)
        return "median %.2f (lowest %.2f, highest %.2f)" % (statistics.median(q), min(q), max(q))


def run_rounds(n, sides, lower_is_better=True, fmt="%.2f s", indent="  ", key=None, ours_over=False):
    """Runs `n` rounds of `sides` [(name, fn)], the first being ours, round r starting with side
    r mod count; prints each round on one line, each figure shown with `fmt` (a format, or a
    function). A side may give several figures at once (a tuple): `key` then picks the one the
    printed ratio compares. `ours_over` prints each round's ratio as ours / theirs whatever is
    better, for a bench whose aims are written that way."""
    key = key or (lambda v: v)
    show = fmt if callable(fmt) else lambda v: fmt % (v if isinstance(v, tuple) else (v,))
    names = [name for name, _ in sides]
    r = Rounds(names, lower_is_better)
    for k in range(n):
        got, why = [None] * len(sides), []
        for j in range(len(sides)):
            i = (j + k) % len(sides)
            try:
                got[i] = sides[i][1]()
            except Failed as e:
                why.append("%s: %s" % (names[i], e))
        r.total += 1
        shown = "  ".join("%s %s" % (name, show(v) if v is not None else "FAILED") for name, v in zip(names, got))
        if why:
            r.failed += 1
            print("%sround %d: %s  (not counted: %s)" % (indent, k + 1, shown, "; ".join(why)), flush=True)
            continue
        for i, v in enumerate(got):
            r.figures[i].append(v)
        # Named as divided: their time over ours, or our rate over theirs (or ours over theirs).
        q = "  ".join("%s/%s %.2f" % (names[i], names[0], key(got[i]) / key(got[0]))
                      if lower_is_better and not ours_over else
                      "%s/%s %.2f" % (names[0], names[i], key(got[0]) / key(got[i])) for i in range(1, len(names)))
        print("%sround %d: %s  %s" % (indent, k + 1, shown, q), flush=True)
    return r

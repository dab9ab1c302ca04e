"""Judges one corpus image from what each reader did with it: the words of the table's
cells, the verdict, and the failures that fail the suite.

The module must do with the image what the corpus says (read, refuse, or fail a read).
When it reads it, its size must be the footer's Original Size and its bytes must match
the independent readers wherever those agree with each other; where they disagree it
must match one of them. Each reader's size must follow its size rule, so that every
size difference in the table is one that docs/conformance.md explains."""

from dataclasses import dataclass, field

# The kinds of verdict, in the order the summary counts them.
KINDS = ("identical", "sizes differ", "readers disagree", "refused", "read fails", "FAIL")


@dataclass
class Result:
    outcome: object  # readers.Outcome
    length: int      # bytes it wrote before it ended


@dataclass
class Judgement:
    cells: dict  # reader name -> text
    kind: str    # one of KINDS
    verdict: str
    failures: list = field(default_factory=list)


def error_cell(result):
    if result.length == 0:
        return "error: " + result.outcome.message
    return "error after %d B: %s" % (result.length, result.outcome.message)


class ImageJudge:
    def __init__(self, image, fields, module, peers, results, difference):
        self.image = image
        self.fields = fields
        self.module = module
        self.peers = peers
        self.results = results
        self.difference = difference

    def differs(self, a, b):
        """Offset of the first difference between two readers' bytes, or None."""
        return self.difference.get((a, b), self.difference.get((b, a)))

    def reads(self, reader):
        return self.results[reader.name].outcome.kind == "read"

    def judge(self):
        own = self.results[self.module.name]
        cells = {self.module.name: {"read": "reads", "refuse": "refuses"}.get(
            own.outcome.kind, own.outcome.message)}
        failures = []
        if own.outcome.kind != self.image.outcome:
            failures.append("%s: expected to %s the image, but it did %s (%s)" % (
                self.module.name, self.image.outcome, own.outcome.kind, own.outcome.message))
        if own.outcome.kind == "read":
            return self.judge_read(cells, failures)
        for peer in self.peers:
            result = self.results[peer.name]
            cells[peer.name] = ("reads %d B" % result.length if self.reads(peer)
                                else error_cell(result))
        if failures:
            return Judgement(cells, "FAIL", "FAIL", failures)
        kind = {"refuse": "refused", "fail": "read fails"}[own.outcome.kind]
        return Judgement(cells, kind, kind + ", as expected")

    def judge_read(self, cells, failures):
        own = self.results[self.module.name]
        if own.length != self.fields.original_size:
            failures.append("%s wrote %d bytes, but Original Size is %d" % (
                self.module.name, own.length, self.fields.original_size))
        reading = [peer for peer in self.peers if self.reads(peer)]
        for peer in self.peers:
            cells[peer.name] = self.peer_cell(peer, failures)
        if not reading:
            failures.append("no independent reader reads it, so nothing confirms its bytes")
            return Judgement(cells, "FAIL", "FAIL", failures)

        agreeing = [p for p in reading if self.differs(self.module.name, p.name) is None]
        peers_agree = all(self.differs(p.name, q.name) is None
                          for i, p in enumerate(reading) for q in reading[i + 1:])
        if peers_agree and len(agreeing) < len(reading):
            failures.append("%s differs from the independent readers, which agree: %s" % (
                self.module.name, ", ".join("%s from byte %d" % (
                    p.name, self.differs(self.module.name, p.name))
                    for p in reading if p not in agreeing)))
        elif not agreeing:
            failures.append("%s agrees with none of the readers" % self.module.name)
        if failures:
            return Judgement(cells, "FAIL", "FAIL", failures)
        if not peers_agree:
            kind = "readers disagree"
            verdict = "readers disagree; same bytes as " + ", ".join(p.name for p in agreeing)
        elif any(self.results[p.name].length != own.length for p in reading):
            kind, verdict = "sizes differ", "same bytes, sizes differ"
        else:
            kind = verdict = "identical"
        if len(reading) < len(self.peers):
            verdict += " (%d of %d read it)" % (len(reading), len(self.peers))
        return Judgement(cells, kind, verdict)

    def peer_cell(self, peer, failures):
        result = self.results[peer.name]
        if not self.reads(peer):
            return error_cell(result)
        expected, rule = peer.expected_size(self.fields)
        if result.length != expected:
            failures.append("%s gave %d bytes, but its size rule (%s) says %d" % (
                peer.name, result.length, rule, expected))
        at = self.differs(self.module.name, peer.name)
        if at is not None:
            return "differs from byte %d" % at
        if result.length == self.results[self.module.name].length:
            return "same"
        return "same bytes; size %d B (%s)" % (result.length, rule)

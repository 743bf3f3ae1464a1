"""A small reader of the Value Change Dumps that tevo-sim writes, for the tests: the header's
timescale and scopes, one-bit wires with their initial values and changes, and a decoder of an
asynchronous serial line from a wire's edges. Written apart from tevo-sim's writer."""
import bisect


class VcdError(Exception):
    pass


class Wire:
    def __init__(self, scope, name):
        self.scope = scope
        self.name = name
        self.initial = None
        self.changes = []  # (time, level) in file order

    def level_at(self, t):
        """The level after every change at or before t."""
        level = self.initial
        for at, value in self.changes:
            if at > t:
                break
            level = value
        return level


class Vcd:
    def __init__(self):
        self.timescale = None
        self.scopes = []
        self.wires = {}  # by name
        self.comments = []
        self.start = None
        self.end = None


def read(path):
    vcd = Vcd()
    by_code = {}
    scope_stack = []
    definitions = True
    in_dumpvars = False
    now = None
    with open(path) as f:
        tokens = f.read().split()
    i = 0

    def until_end():
        nonlocal i
        words = []
        while i < len(tokens) and tokens[i] != "$end":
            words.append(tokens[i])
            i += 1
        if i >= len(tokens):
            raise VcdError("a section without $end")
        i += 1
        return words

    while i < len(tokens):
        token = tokens[i]
        i += 1
        if token in ("$comment", "$date", "$version", "$timescale"):
            words = until_end()
            if token == "$comment":
                vcd.comments.append(" ".join(words))
            elif token == "$timescale":
                vcd.timescale = " ".join(words)
        elif token == "$scope":
            words = until_end()
            scope_stack.append(words[1])
            vcd.scopes.append(words[1])
        elif token == "$upscope":
            until_end()
            scope_stack.pop()
        elif token == "$var":
            kind, width, code, name = until_end()
            if kind != "wire" or width != "1":
                raise VcdError("unexpected $var %s %s" % (kind, width))
            if name in vcd.wires:
                raise VcdError("wire %s declared twice" % name)
            by_code[code] = vcd.wires[name] = Wire(scope_stack[-1] if scope_stack else "", name)
        elif token == "$enddefinitions":
            until_end()
            definitions = False
        elif token == "$dumpvars":
            in_dumpvars = True
            vcd.start = now
        elif token == "$end" and in_dumpvars:
            in_dumpvars = False
        elif token.startswith("#"):
            if definitions:
                raise VcdError("a time stamp before $enddefinitions")
            t = int(token[1:])
            if now is not None and t < now:
                raise VcdError("time goes back from %d to %d" % (now, t))
            now = vcd.end = t
        elif token[0] in "01":
            wire = by_code.get(token[1:])
            if wire is None or now is None:
                raise VcdError("a change of an unknown wire or before any time: %s" % token)
            if in_dumpvars:
                wire.initial = token[0] == "1"
            else:
                wire.changes.append((now, token[0] == "1"))
        else:
            raise VcdError("unexpected token %r" % token)
    if definitions:
        raise VcdError("no $enddefinitions")
    return vcd


def decode_uart(wire, baud, data_bits=8, stop_bits=1):
    """Decodes an idle-high line at `baud`, 8N1 by default, sampling each bit in its middle.
    Returns (bytes, frame start times, worst distance in ns of an edge inside a frame from its
    nominal boundary start + k / baud)."""
    bit = 1e9 / baud
    frame_bits = 1 + data_bits
    changes = wire.changes
    # Levels by binary search over the change times.
    times = [t for t, _ in changes]

    def level_at(t):
        k = bisect.bisect_right(times, t)
        return wire.initial if k == 0 else changes[k - 1][1]

    data = bytearray()
    starts = []
    worst = 0.0
    level = wire.initial
    i = 0
    while i < len(changes):
        t, value = changes[i]
        if not (level and not value):
            level = value
            i += 1
            continue
        start = t
        frame_end = start + (frame_bits + stop_bits) * bit
        byte = 0
        for k in range(data_bits):
            if level_at(start + (1.5 + k) * bit):
                byte |= 1 << k
        data.append(byte)
        starts.append(start)
        level = False
        i += 1
        while i < len(changes) and changes[i][0] < frame_end - bit / 4:
            offset = (changes[i][0] - start) / bit
            worst = max(worst, abs(offset - round(offset)) * bit)
            level = changes[i][1]
            i += 1
    return bytes(data), starts, worst

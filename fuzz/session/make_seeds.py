#!/usr/bin/env python3
"""Writes the seed corpus of the session fuzz target (see SessionFuzz.cpp
for the input layout). Run from anywhere; rewrites corpus/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))

# Commands (pick byte): low 4 bits the command, bits 4-5 the number.
RETR, TOP, LIST, LIST_BLANK, LIST_N, UIDL, UIDL_N, CAPA, STAT, NOOP, USER, AUTH_PLAIN, STLS, QUIT, JUNK, AUTH = range(16)
CRLF, LF, BLANK, TAB = range(4)
# Chunking byte: low 3 bits pick the largest chunk 1, 3, 17, 100, 1500, 4096, 16 KiB, 64 KiB.
WHOLE = 7


def header(limit=64, actions=0, folder=0, failure=0xFF):
    return [limit, actions, folder, failure]


def client(*commands, cut=None, chunks=WHOLE):
    """commands: one to four (pick, ending) pairs."""
    assert 1 <= len(commands) <= 4
    c = (len(commands) - 1) | (0x10 if cut is not None else 0)
    out = [0, c]
    for pick, ending in commands:
        out += [pick, ending]
    if cut is not None:
        out.append(cut)
    return out + [chunks]


def answer(a=1, body=None, chunks=WHOLE):
    """The next owed answer; a: bit 0 positive for lines, a % 8 >= 2 a
    retrieved message (a % 8 == 1 junk, 0 -ERR), bits 3-5 == 7 unterminated,
    0x40 LF, 0x80 '.\\n' termination. body: (size, line, dots) bytes."""
    return [2, a] + (list(body) if body else []) + [chunks]


def status(index, chunks=WHOLE):
    return [4, index, chunks]


def body(size, line, dots, large=1, chunks=WHOLE):
    return [5, large, size, line, dots, chunks]


def raw(data, to_server=False, chunks=WHOLE):
    return [7 if to_server else 6, len(data)] + list(data) + [chunks]


# Body bytes: size pick (0..7 small: 0,1,2,5,30,200,1000,3000; 8..12 limit-2..limit+2;
# 13 20000, 14 70000, 15 200000), line length, dots (bit 0 LF, bits 1-3 every n-th
# line dotted, 0x10 single dots, 0x20 stuffed lone dots, 0x40 NUL bytes).
SMALL = (5, 20, 2)
MESSAGE = (6, 60, 4)
RETR_OK = 2  # a for a retrieved message, CR LF, ".\r\n"

SEEDS = {
    "greeting-only": header() + answer(1),
    "retr-one": header() + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, MESSAGE),
    "retr-empty-body": header() + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (0, 1, 0)),
    "retr-bytewise": header() + answer(1) + client((RETR, CRLF), chunks=0) + answer(RETR_OK, (4, 10, 2), chunks=0),
    "retr-lf-only": header() + answer(1) + client((RETR, LF)) + answer(RETR_OK | 0x40 | 0x80, (6, 40, 3)),
    "retr-nonconforming-dots": header() + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (6, 30, 0x12 | 0x20), chunks=2),
    "retr-err": header() + answer(1) + client((RETR, CRLF)) + answer(0) + client((STAT, CRLF)) + answer(1),
    "retr-junk-status": header() + answer(1) + client((RETR, CRLF)) + answer(1),
    "retr-pipelined": header() + answer(1) + client((RETR, CRLF), (RETR | 0x10, CRLF), (LIST, CRLF))
        + answer(RETR_OK, MESSAGE, chunks=4) + answer(RETR_OK, SMALL) + answer(1, SMALL, chunks=3),
    "retr-pipelined-one-write": header(limit=2) + answer(1) + client((RETR, CRLF), (RETR | 0x10, LF))
        + raw(b"+OK\r\nline\r\n..dot\r\n.\r\n+OK\r\n.x\r\n.\r\n", chunks=1),
    "limit-boundary-below": header(limit=1) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (9, 50, 0), chunks=3),
    "limit-boundary-at": header(limit=1) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (10, 50, 2), chunks=2),
    "limit-boundary-above": header(limit=1) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (11, 50, 2), chunks=2),
    "limit-zero": header(limit=0) + answer(1) + client((RETR, CRLF), (RETR, CRLF)) + answer(RETR_OK, (0, 1, 0)) + answer(RETR_OK, SMALL),
    "over-limit-large": header(limit=4) + answer(1) + client((RETR, CRLF), (NOOP, CRLF)) + answer(RETR_OK, (13, 70, 4), chunks=5) + answer(1),
    "large-64k-chunks": header(limit=64) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (14, 0x80, 6), chunks=7),
    "large-200k-over-limit": header(limit=64) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, (15, 90, 0x16), chunks=6),
    "scan-rewrites": header(actions=0b11100100) + answer(1) + client((RETR, CRLF), (RETR, CRLF), (RETR, CRLF), (RETR, CRLF))
        + answer(RETR_OK, SMALL) + answer(RETR_OK, (0, 1, 0)) + answer(RETR_OK, MESSAGE) + answer(RETR_OK, SMALL),
    "multi-line-answers": header() + answer(1) + client((LIST, CRLF), (UIDL, BLANK), (CAPA, CRLF)) + client((LIST_BLANK, CRLF))
        + answer(1, SMALL) + answer(1, SMALL) + answer(1, SMALL) + answer(1, SMALL),
    # TOP is held and scanned as RETR is, a QUIT behind it waits too.
    "top-held": header() + answer(1) + client((TOP, CRLF)) + answer(RETR_OK, MESSAGE, chunks=3),
    "top-junk-status": header() + answer(1) + client((TOP, CRLF)) + answer(1),
    "top-over-limit": header(limit=1) + answer(1) + client((TOP, CRLF)) + answer(RETR_OK, (11, 50, 2), chunks=2),
    "top-scan-rewrites": header(actions=0b1110) + answer(1) + client((TOP, CRLF), (TOP | 0x10, BLANK))
        + answer(RETR_OK, SMALL) + answer(RETR_OK, MESSAGE),
    "top-pipelined-with-retr-and-quit": header() + answer(1) + client((TOP, CRLF), (RETR | 0x10, CRLF), (TOP | 0x20, LF), (QUIT, CRLF))
        + answer(RETR_OK, SMALL, chunks=3) + answer(RETR_OK, MESSAGE) + answer(RETR_OK, (0, 1, 0)) + answer(1),
    "single-line-answers": header() + answer(1) + client((LIST_N, CRLF), (UIDL_N, TAB), (USER, LF), (NOOP, CRLF))
        + answer(1) + answer(0) + answer(1) + answer(1),
    "cut-command": header() + answer(1) + client((STAT, CRLF), (RETR, CRLF), cut=9) + answer(1) + client((QUIT, CRLF)) + answer(RETR_OK, SMALL) + answer(1),
    "auth-continuation": header() + answer(1) + client((AUTH_PLAIN, CRLF)) + answer(0) + client((AUTH, CRLF)) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, SMALL),
    "auth-list": header() + answer(1) + client((AUTH | 0x10, CRLF)) + answer(1, SMALL),
    "stls": header() + answer(1) + client((STLS, CRLF)) + answer(1) + raw(b"\x16\x03\x01binary.\r\n") + raw(b"RETR 1\r\n\x16", to_server=True) + raw(b"+OK\r\n"),
    "stls-refused": header() + answer(1) + client((STLS, CRLF)) + answer(0) + client((RETR, CRLF)) + answer(RETR_OK, SMALL),
    "unsolicited": header() + answer(1) + raw(b"+OK extra\r\n"),
    "unsolicited-after-retr": header() + answer(1) + client((RETR, CRLF)) + raw(b"+OK\r\nbody\r\n.\r\n+OK more\r\n", chunks=7),
    "junk-commands": header() + answer(1) + client((JUNK, CRLF), (JUNK | 0x10, LF), (JUNK | 0x20, CRLF), (JUNK | 0x30, CRLF))
        + answer(0) + answer(0) + answer(RETR_OK, SMALL) + answer(0),
    "temp-folder-empty": header(folder=0x1F) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, SMALL),
    "temp-folder-unusable": header(folder=0x5F) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, SMALL),
    "client-send-fails": header(failure=2) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, MESSAGE),
    "server-send-fails": header(failure=13) + answer(1) + client((NOOP, CRLF)) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK, SMALL),
    "unterminated-retr-then-rest": header(limit=1) + answer(1) + client((RETR, CRLF)) + answer(RETR_OK | 0x38, (8, 30, 2)) + answer(1) + client((NOOP, CRLF)) + answer(1),
    "raw-server-bytes": header() + answer(1) + client((RETR, CRLF), (CAPA, CRLF)) + raw(b"+OK\r\n\xe2x\xe0\xe3", chunks=0) + raw(b"+OK\r\n.\r\n"),
    # Findings: a line that is no status line, answering something other
    # than RETR, is one status line; the session drops instead.
    "finding-junk-greeting": header() + status(8),
    "finding-continuation-to-list": header() + answer(1) + client((LIST, CRLF)) + status(2) + client((STAT, CRLF)) + answer(1),
    # Findings: "RETR" without an argument, and a command after blanks,
    # are one status line; the session holds what follows as a message.
    "finding-bare-retr-held": header() + answer(1) + raw(b"RETR\r\n", to_server=True) + answer(1) + client((NOOP, CRLF)) + answer(1),
    "finding-blank-before-retr": header() + answer(1) + raw(b"\tRETR 1\r\n", to_server=True) + answer(1) + client((NOOP, CRLF)) + answer(1),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name in os.listdir(corpus):
        os.remove(os.path.join(corpus, name))
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(bytes(data))


if __name__ == "__main__":
    main()

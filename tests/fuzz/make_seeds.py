#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus: small valid packet streams of every
kind each link carries. Run from anywhere; rewrites corpus/client and
corpus/gateway beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# name: (head size, part-length fields, list-length field)
LAYOUTS = {
    "write": (452, [436, 440, 444], 448),
    "file": (452, [436, 440], 448),
    "iljung": (388, [376, 380], 384),
    "pollsend": (188, [172, 180, 176], 184),
    "pollselect": (92, [84], 88),
    "notes": (184, [160, 164, 168, 172, 176], 180),
    "link": (224, [200, 204, 208, 212, 216], 220),
    "board": (320, [], 316),
    "m4054": (56, [], 52),
    "chat": (124, [112, 116], 120),
    "m6001": (40, [32], 36),
}


def text(buf, off, width, s):
    b = s.encode("latin-1")[:width]
    buf[off:off + len(b)] = b


def fixed(cmd, size, fields=()):
    buf = bytearray(size)
    struct.pack_into("<II", buf, 0, cmd, size)
    for off, width, value in fields:
        if isinstance(value, int):
            struct.pack_into("<i", buf, off, value)
        else:
            text(buf, off, width, value)
    return bytes(buf)


def recipients(cmd, layout, parts, to, fields=()):
    head, part_fields, list_field = LAYOUTS[layout]
    buf = bytearray(head)
    for off, width, value in fields:
        text(buf, off, width, value)
    body = b""
    for field, part in zip(part_fields, parts):
        struct.pack_into("<i", buf, field, len(part))
        body += part
    lst = "".join(i + "|" for i in to).encode()
    struct.pack_into("<i", buf, list_field, len(lst))
    struct.pack_into("<II", buf, 0, cmd, head + len(body) + len(lst))
    return bytes(buf) + body + lst


def login(uid):
    return fixed(1006, 88, [(8, 4, 1), (12, 20, uid), (32, 48, "Name " + uid)])


def short_text(s):
    return bytes([len(s)]) + s.encode()


def chat(cmd, sender, content, to, marker="", tag=""):
    p = bytearray(recipients(cmd, "chat", [b"r1|" + sender.encode() + b"|", content.encode()], to))
    p[20:20 + 1 + len(tag)] = short_text(tag)
    p[101:101 + 1 + len(marker)] = short_text(marker)
    return bytes(p)


def client_seeds(u="user0"):
    me = login(u)
    sender = [(18, 20, u)]
    return {
        "message": me + recipients(1012, "write", [b"hello", b"", b""], ["user1"], sender)
        + fixed(1060, 8),
        "message-many": me + recipients(1012, "write", [b"hi", b"att", b""],
                                        ["user1", "user2", "user9", ""], sender),
        "reserve": me + recipients(1032, "write", [b"later", b"", b""], ["user2"],
                                   sender + [(188, 40, "x|ENC0|")]),
        "chat": me + chat(2003, u, "hi there", ["user1", "user3"]),
        "chat-2010": me + chat(2010, u, "#_@NEWCHATS", ["user2", u]),
        "chat-typing": me + chat(2003, u, "#_@TYPINGST", ["user1"], "ENC1", "_AV_x"),
        "file": me + recipients(1045, "file", [b"name.txt", b"DATA" * 8], ["user2", u]),
        "6001": me + recipients(6001, "m6001", [b"payload"], ["user1", "user9", u]),
        "confirm": me + fixed(1018, 136, [(8, 58, "read"), (66, 20, u), (86, 20, "user1")]),
        "schedule": me + recipients(1027, "iljung", [b"a", b"b"], ["user1"])
        + recipients(1129, "iljung", [b"a", b""], ["user2"]),
        "poll": me + recipients(1140, "pollsend", [b"q?", b"", b"a|b|"], ["user1"], [(12, 20, u)])
        + recipients(1142, "pollselect", [b"a"], ["user2"], [(44, 20, u)]),
        "state": me + fixed(1010, 36, [(12, 4, 2), (16, 20, u)])
        + fixed(1030, 60, [(12, 20, u), (52, 8, "alias")]) + fixed(1097, 40, [(36, 4, 3)]),
        "logout": me + fixed(1008, 8),
        "board-1033": me + fixed(1033, 330),
        "unknown": me + fixed(9999, 20),
    }


def gateway_seeds():
    return {
        "message": recipients(1011, "write", [b"hello", b"", b""], ["user1", "user9"],
                              [(18, 20, "far")]),
        "message-one": recipients(1012, "write", [b"x", b"", b""], ["user2"]),
        "chat": chat(2003, "far", "hi", ["user1", "user2", "nobody"]),
        "file": recipients(1045, "file", [b"f", b"DATA"], ["user1", "user2"]),
        "6001": recipients(6001, "m6001", [b"p"], ["user2", "gone", ""]),
        "confirm": fixed(1018, 136, [(66, 20, "far"), (86, 20, "user1")]),
        "schedule": recipients(1026, "iljung", [b"a", b"b"], ["user1", "nobody"])
        + recipients(1126, "iljung", [b"", b""], ["user2"]),
        "poll": recipients(1140, "pollsend", [b"q", b"", b"i"], ["user1", "x"])
        + recipients(1142, "pollselect", [b"a"], ["user2"]),
        "notes": recipients(3001, "notes", [b"a", b"b", b"", b"c", b""], ["user1", "x"]),
        "links": recipients(3201, "link", [b"a"] * 5, ["user1"]) + recipients(3301, "link", [b""] * 5, ["user2", "y"])
        + recipients(3401, "link", [b"o"] * 5, ["user1"]) + recipients(3501, "link", [b"l"] * 5, ["z", "user2"]),
        "board": recipients(4051, "board", [], ["user1", "user2"]) + recipients(4054, "m4054", [], ["user1"]),
        "broadcasts": fixed(124, 28) + fixed(144, 60) + fixed(1030, 60, [(12, 20, "far")]),
        "dup": fixed(1215, 40, [(8, 32, "user1")]),
        "state": fixed(1010, 36, [(8, 4, 3), (12, 4, 1), (16, 20, "far")]),
        "unknown": fixed(7777, 12) + recipients(1011, "write", [b"", b"", b""], ["user1"]),
    }


for kind, seeds in (("client", client_seeds()), ("gateway", gateway_seeds())):
    folder = os.path.join(HERE, "corpus", kind)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

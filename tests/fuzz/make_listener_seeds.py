#!/usr/bin/env python3
"""Writes the seed corpus of the listener fuzzer into tests/data/listeners/.

An input is one byte naming the target listener (the Target numbers of
listener_fuzz.h), one byte naming the piece size of the writes, then the byte
stream. Frames are assembled from the wire layout with the helpers of
make_seeds.py; the encrypted logins are taken from tests/data/frames.
Run it again only to change the corpus.
"""
import json
import os
import struct

from make_seeds import s, tcp, trailer

HERE = os.path.dirname(__file__)
OUT = os.path.join(HERE, "..", "data", "listeners")
FRAMES = os.path.join(HERE, "..", "data", "frames")

(LOGIN, ONLINE, ONLINE_BOUND, MOBILE, MOBILE_BOUND, ADMIN, ADMIN_BOUND, RELAY, RELAY_BOUND,
 CENTER_NEW, CENTER_LINK, API, UDP) = range(13)
WHOLE, ONE, THREE, SEVEN, TWENTY = range(5)

NODE = 1100
USER = 10001
OTHER = 10002
ADMIN_ID = 4294957296
MOBILE_FRAMED = 0x20 | 0x04


def frame_file(name):
    with open(os.path.join(FRAMES, name), "rb") as f:
        return f.read()


def seed(target, piece, *frames):
    return bytes([target, piece]) + b"".join(frames)


def mobile(cmd, r, snd, tail_text, body=None):
    """A mobile frame: JSON body text, no extension, JSON trailer text."""
    body = body if body is not None else json.dumps({"h_cmd": cmd, "h_ver": 1}).encode()
    tail = tail_text.encode() if isinstance(tail_text, str) else tail_text
    total = 20 + len(body) + len(tail)
    head = struct.pack(">HHHBBIIHH", total, len(tail), MOBILE_FRAMED, cmd, 1, r, snd, len(body), 0)
    return head + body + tail


NODE_GID = b"FEDCBA9876543210FEDCBA9876543210"  # the rig's node: keeper of its files
TID = b"0123456789abcdef0123456789abcdef"


def trans_file(method, ttype, name, param=b"", tname="", size=0, tid=TID, keeper=NODE_GID,
               offset=0):
    """A file-control body (cmd 113): request, answer or cancel."""
    return (bytes([method, ttype, 0]) + tid + keeper + s(param) + s(tname.encode()) +
            struct.pack(">QII", size, 1, 0) + s(name.encode()) +
            struct.pack(">IQQQQ", 0, 0, size, offset, 0))


def trans_data(offset, data, tid=TID, method=3):
    """A data piece body (cmd 114)."""
    return tid + bytes([method]) + struct.pack(">IQH", 0, offset, len(data)) + data


def trans_remove(ttype, name, param=b"", tid=TID, keeper=NODE_GID):
    """A removal body (cmd 118)."""
    return tid + keeper + bytes([ttype]) + s(name.encode()) + s(param)


def deep_array(n):
    return "[" * n + "]" * n


def nested_objects(n):
    return '{"a":' * n + "1" + "}" * n


def main():
    chat = tcp(96, 1, OTHER, USER, b"hello")
    seeds = {
        "login_split.bin": seed(LOGIN, SEVEN, tcp(1, 1, 1, 0, b"first"), tcp(1, 1, 1, 0, b"second")),
        "online_login.bin": seed(ONLINE, WHOLE, tcp(1, 1, 2, USER, b"online-login")),
        "online_bound_chat.bin": seed(ONLINE_BOUND, THREE, chat,
                                      tcp(50, 1, 1024, USER, b"to the center"),
                                      frame_file("tcp_online_keeplive.bin")),
        "mobile_login_trailer.bin": seed(MOBILE, WHOLE,
                                         mobile(1, 6, USER, '{"t":{"wnd":0,"recver":";5;6;"}}')),
        # The frames that aborted the node before any login.
        "mobile_login_deep_array_trailer.bin": seed(MOBILE, WHOLE, mobile(1, 6, USER, "[" * 4000)),
        "mobile_login_nested_objects_trailer.bin": seed(MOBILE, WHOLE,
                                                        mobile(1, 6, USER, nested_objects(2000))),
        "mobile_bound_deep_array_in_trailer.bin": seed(
            MOBILE_BOUND, WHOLE,
            mobile(77, NODE, USER, '{"t":{"wnd":1,"msg":2,"recver":' + deep_array(3000) + "}}")),
        "mobile_bound_frames.bin": seed(MOBILE_BOUND, ONE,
                                        mobile(77, NODE, USER, '{"t":{"wnd":0,"recver":";7,8;"}}'),
                                        mobile(77, 256, USER, "null"),
                                        mobile(77, OTHER, USER, '{"t":5}'),
                                        tcp(77, 1, 1024, USER, b"binary")),
        "admin_login.bin": seed(ADMIN, WHOLE, tcp(1, 1, 8, ADMIN_ID, b"admin-login")),
        "admin_bound.bin": seed(ADMIN_BOUND, TWENTY, tcp(50, 1, 1024, ADMIN_ID, b"ask"),
                                tcp(113, 1, NODE, ADMIN_ID, b"")),
        "relay_login.bin": seed(RELAY, WHOLE, frame_file("tcp_relay_login.bin")),
        "relay_bound.bin": seed(RELAY_BOUND, WHOLE, tcp(9, 1, OTHER, USER, b"relayed"),
                                tcp(9, 1, 3, USER, b"keep")),
        "center_new_login.bin": seed(CENTER_NEW, WHOLE, frame_file("tcp_center_login.bin")),
        "center_link_frames.bin": seed(CENTER_LINK, THREE, frame_file("tcp_center_keeplive.bin"),
                                       frame_file("tcp_forward_routes.bin"),
                                       tcp(96, 1, USER, 1024, b"to a user",
                                           trailer(routes=((NODE, 5, 2, ""),)))),
        # The file service with long and deep names: a share folder of 12 000
        # components (which once stalled and then killed the node), a name
        # one level too deep, one just deep enough, an empty component, a
        # name longer than a path, then stores with their data pieces, a
        # fetch and its cancel, cancels naming nothing, and removals.
        "online_bound_file_deep_folder.bin": seed(
            ONLINE_BOUND, WHOLE,
            tcp(113, 1, NODE, USER, trans_file(3, 7, "a/" * 12000, b"4242"))),
        "online_bound_file_depths.bin": seed(
            ONLINE_BOUND, WHOLE,
            tcp(113, 1, NODE, USER, trans_file(3, 7, "d/" * 14, b"17")),
            tcp(113, 1, NODE, USER, trans_file(3, 7, "d/" * 15 + "f.bin", b"17", size=5)),
            tcp(113, 1, NODE, USER, trans_file(3, 7, "x//y.bin", b"17", size=5)),
            tcp(113, 1, NODE, USER, trans_file(1, 8, "L" * 5000))),
        "online_bound_file_store.bin": seed(
            ONLINE_BOUND, SEVEN,
            tcp(113, 1, NODE, USER, trans_file(3, 7, "docs/r.txt", b"9", size=10)),
            tcp(114, 1, NODE, USER, trans_data(0, b"0123456789")),
            tcp(113, 1, NODE, USER, trans_file(3, 8, "0A1B2C3D", size=6,
                                               tid=b"1" * 32)),
            tcp(114, 1, NODE, USER, trans_data(0, b"abc", tid=b"1" * 32)),
            tcp(114, 1, NODE, USER, trans_data(7, b"def", tid=b"1" * 32)),
            tcp(113, 1, NODE, USER, trans_file(1, 8, "0A1B2C3D", tid=b"2" * 32)),
            tcp(113, 1, NODE, USER, trans_file(2, 8, "0A1B2C3D", tid=b"2" * 32)),
            tcp(118, 1, NODE, USER, trans_remove(8, "0A1B2C3D"))),
        "online_bound_file_cancels.bin": seed(
            ONLINE_BOUND, WHOLE,
            *[tcp(113, 1, NODE, USER, trans_file(2, 1, "x", tid=b"%032d" % i))
              for i in range(300)]),
        "admin_bound_file_deep_fetch.bin": seed(
            ADMIN_BOUND, WHOLE,
            tcp(113, 1, NODE, ADMIN_ID, trans_file(1, 7, "a/" * 3000, b"5")),
            tcp(118, 1, NODE, ADMIN_ID, trans_remove(8, "a/" * 3000))),
        "center_link_file.bin": seed(
            CENTER_LINK, WHOLE,
            tcp(113, 1, NODE, 1024, trans_file(1, 1, "sys.bin")),
            tcp(113, 1, NODE, 1024, trans_file(1, 7, "a/" * 2000, b"3", size=9), mark=3 | 0x100),
            tcp(118, 1, NODE, 1024, trans_remove(8, "b/" * 2000))),
        "api_bytes.bin": seed(API, WHOLE, b"GET / HTTP/1.0\r\n\r\n"),
        "udp_ping.bin": seed(UDP, WHOLE, frame_file("udp_client_ping.bin")),
        "udp_query.bin": seed(UDP, WHOLE, frame_file("udp_server_query.bin")),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

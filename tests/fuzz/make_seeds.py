#!/usr/bin/env python3
"""Writes the seed corpus of valid frames into tests/data/frames/.

Frames are assembled here byte by byte from the wire layout (not by the code
under test); the encrypted login uses the openssl command-line tool with the
shared packet key and IV. Run it again only to change the corpus.
"""
import hashlib
import os
import struct
import subprocess

OUT = os.path.join(os.path.dirname(__file__), "..", "data", "frames")
PACKET_KEY = "3a91c4e25f0b7d6813a4f2c95e07b81d"
AES_IV = "7c2e915ab3d04f68e19a2c57b40d63f8"
UDP_MASK = 0xA7


def s(text):
    b = text.encode() if isinstance(text, str) else text
    return struct.pack(">H", len(b)) + b


def addr4(a, b, c, d):
    return bytes([2, a, b, c, d])


def header(total, tail, cmd, ver, r, snd, mark=3):
    return struct.pack(">HHHBBIIHH", total, tail, mark, cmd, ver, r, snd, 0, 0)


def trailer(wnd=0, msg=0, recver=(), routes=()):
    t = struct.pack(">Q", wnd)
    if wnd:
        t += struct.pack(">I", msg)
    t += struct.pack(">H", len(recver)) + b"".join(struct.pack(">I", r) for r in recver)
    t += bytes([len(routes)])
    for node, conn, kind, text in routes:
        t += struct.pack(">IQB", node, conn, kind) + s(text)
    return t


def tcp(cmd, ver, r, snd, body, tail=b"", mark=3, ext=b""):
    total = 20 + len(ext) + len(body) + len(tail)
    return header(total, len(tail), cmd, ver, r, snd, mark) + ext + body + tail


def crc16(data):
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else (c << 1)
        table.append(c & 0xFFFF)
    c = 0
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c


def udp(cmd, ver, r, snd, body, seq=1):
    total = 10 + 20 + len(body) + 2
    mid = struct.pack(">Q", seq) + header(total, 0, cmd, ver, r, snd) + body
    lead = ~crc16(mid) & 0xFFFF
    return struct.pack(">H", lead) + mid + struct.pack(">H", lead ^ UDP_MASK)


def encrypt(body):
    body += b"\0" * (-len(body) % 16)
    return subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", PACKET_KEY, "-iv", AES_IV,
                           "-nopad"], input=body, capture_output=True, check=True).stdout


def ping_sign(sender):
    return hashlib.md5(b"ping-sign:%d:v1" % sender).digest()


def main():
    guid_c = b"0123456789ABCDEF0123456789ABCDEF"
    guid_n = b"FEDCBA9876543210FEDCBA9876543210"
    login = (struct.pack(">I", 3802) + guid_c + addr4(127, 0, 0, 1) + s("") +
             struct.pack(">I", 1024) + guid_n + addr4(127, 0, 0, 2) +
             s(hashlib.sha256(b"pw").digest()) + s("echo"))
    relay = bytes([1]) + struct.pack(">I", 7) + hashlib.md5(b"relay-cred:10001:7:v1").digest() + s("")
    keeplive = tcp(0, 1, 0, 0, s("hi"))
    seeds = {
        "tcp_center_keeplive.bin": keeplive,
        "tcp_stream_two_frames.bin": keeplive + tcp(2, 1, 10001, 1024,
                                                    struct.pack(">IBB", 10001, 255, 4) + s("bye")),
        "tcp_center_login.bin": tcp(1, 1, 1024, 0, encrypt(login)),
        "tcp_relay_login.bin": tcp(1, 1, 3, 10001, encrypt(relay)),
        "tcp_forward_routes.bin": tcp(9, 1, 10002, 10001, b"opaque body",
                                      trailer(recver=(10003, 10004),
                                              routes=((1024, 5, 2, '{"ip":"127.0.0.1","port":9}'),))),
        "tcp_ext_reply_target.bin": tcp(7, 1, 10002, 10001, b"xyz",
                                        trailer(wnd=0x1122334455667788, msg=99),
                                        mark=0x1003, ext=struct.pack(">QQ", 1, 2)),
        "tcp_online_keeplive.bin": tcp(0, 1, 2, 10001, bytes([1, 0x05]) + addr4(10, 0, 0, 1) +
                                       struct.pack(">HH", 5056, 0) + bytes([10]) + bytes(15) +
                                       b"\x01" + struct.pack(">HH", 5057, 1)),
        "udp_client_ping.bin": udp(0, 1, 0, 10001, struct.pack(">I", 0) + s("k") +
                                   struct.pack(">QBQ", 0, 0, 0) + ping_sign(10001)),
        "udp_server_query.bin": udp(26, 1, 0, 10001, struct.pack(">I", 0) + bytes(16) + bytes([2]) +
                                    addr4(192, 168, 0, 1)),
        "udp_connect_me.bin": udp(41, 1, 10002, 10001, struct.pack(">I", 0) + addr4(0, 0, 0, 0) +
                                  struct.pack(">HHIIBB", 0, 0, 0, 0, 0, 0)),
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

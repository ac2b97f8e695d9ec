#!/usr/bin/env python3
"""A pipe client that knows only the wire: Unix sockets below $KIVO_ROOT/run/kivo/pipe and the byte
layouts of the message records. Registers, takes one message from the server, sends one command,
unregisters. Prints one line per step; exits non-zero on anything unexpected.

usage: pipe_client.py SUFFIX
"""
import os
import socket
import struct
import sys


def pipe_path(root, name):
    return os.path.join(root, "run", "kivo", "pipe", name)


def exchange(path, message):
    """One message per connection: connect, write, end the message, read the 4-byte acknowledgement."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(15)
        s.connect(path)
        s.sendall(message)
        s.shutdown(socket.SHUT_WR)
        ack = b""
        while len(ack) < 4:
            chunk = s.recv(4 - len(ack))
            if not chunk:
                raise SystemExit("no acknowledgement")
            ack += chunk
        return struct.unpack("<I", ack)[0]


def say(text):
    sys.stdout.buffer.write((text + "\n").encode("utf-8"))
    sys.stdout.buffer.flush()


def main():
    suffix = sys.argv[1]
    root = os.environ.get("KIVO_ROOT", "/")
    own = "datapipe_%s%08x" % (suffix, os.getpid())
    own_path = pipe_path(root, own)

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(own_path)
    listener.listen(100)
    listener.settimeout(15)
    try:
        # PIPE_REQUEST_HDR {PIPEREQUEST_CONNECT, size} + the pipe name in UTF-16LE with its NUL.
        name = ("\\\\.\\pipe\\" + own).encode("utf-16-le") + b"\0\0"
        client_id = exchange(pipe_path(root, "ctrlpipe_" + suffix), struct.pack("<II", 0, len(name)) + name)
        say("registered %d" % client_id)
        if client_id == 0:
            return 2

        # One message from the server: PIPE_DATA_HDR {0, 273} + PIPEDATA_SYSINFO.
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(15)
            data = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            sender, size = struct.unpack_from("<II", data, 0)
            if sender != 0 or size != 273 or len(data) != 8 + 273:
                conn.sendall(struct.pack("<I", 4))
                return 3
            conn.sendall(struct.pack("<I", 0))
        cmd, level, plan, watts, status, percent = struct.unpack_from("<IB258sdBB", data, 8)
        plan = plan.decode("utf-16-le").split("\0", 1)[0]
        say("sysinfo %d %d %s %.1f %d %d" % (cmd, level, plan, watts, status, percent))

        # PIPECMD_SWITCH_FUNCTION off, stamped with our id: PIPE_DATA_HDR {id, 8} + PIPEDATA_SWFUNC {2, 0}.
        ack = exchange(pipe_path(root, "datapipe_" + suffix), struct.pack("<IIII", client_id, 8, 2, 0))
        say("ack %d" % ack)

        # PIPEREQUEST_CLOSE: PIPE_REQUEST_HDR {2, 4} + the id.
        ack = exchange(pipe_path(root, "ctrlpipe_" + suffix), struct.pack("<III", 2, 4, client_id))
        say("closed %d" % ack)
        return 0
    finally:
        listener.close()
        os.unlink(own_path)


if __name__ == "__main__":
    sys.exit(main())

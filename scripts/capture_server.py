#!/usr/bin/python3
# Capture server of the test environment: records every connection's bytes as one file per queue.
"""Capture server for the private test environment (stdlib only, one event loop, no threads).

    capture_server.py serve DIR QUEUE...   listen for each QUEUE on a free 127.0.0.1 port
    capture_server.py ctl DIR COMMAND...   send one control command, print the reply

Layout under DIR/capture (DIR is the test environment folder):
    control.sock              control socket (line commands, below)
    ready                     written once every initial listener is bound
    <queue>/port              the queue's TCP port
    <queue>/.<seq>.part       a capture still being received
    <queue>/<seq>-<job>.bin   a complete capture: renamed into place when the peer has closed its
                              side and before our side closes, so a CUPS job is never "completed"
                              before its capture is complete. <seq> is six digits, counting from 1
                              per queue; <job> is the CUPS job id printing at accept time (0 if
                              unknown).

Control commands (one line each, answered "ok ..." or "error <text>"):
    ping
    mode QUEUE normal|stall|refuse|drop
        normal   accept and read everything (resumes stalled connections)
        stall    accept but do not read: the backend's writes block, or it waits for the printer
                 to finish, and the job stays processing
        refuse   do not listen: connections are refused, the socket backend retries (the job
                 stays processing, "The printer is in use.") until the URI's contimeout ends it
        drop     accept and reset at once, unread (open connections too): a payload larger than
                 the socket buffers fails in the backend, a small one may still count as printed
    add QUEUE [PORT]   start listening for a new queue; replies "ok PORT"
    remove QUEUE       stop listening and drop the queue's open connections (captures are kept)
    mark QUEUE         "ok SEQ": the sequence of the queue's latest connection, complete or not
    list               "ok QUEUE=PORT:MODE ..."
"""

import errno
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import traceback

MODES = ("normal", "stall", "refuse", "drop")
QUEUE_NAME = re.compile(r"^[A-Za-z0-9_.-]{1,127}$")
CHUNK = 1 << 16


def log(text):
    print(text, file=sys.stderr, flush=True)


class Connection:
    def __init__(self, queue, sock, seq, job):
        self.queue = queue
        self.sock = sock
        self.seq = seq
        self.job = job
        self.part = os.path.join(queue.folder, ".%06d.part" % seq)
        self.file = open(self.part, "wb")
        self.reading = False


class Queue:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.port = 0
        self.mode = "normal"
        self.listener = None
        self.connections = []
        self.seq = 0


class Server:
    def __init__(self, root, cups_server):
        self.root = root
        self.capture = os.path.join(root, "capture")
        self.cups_server = cups_server
        self.selector = selectors.DefaultSelector()
        self.queues = {}
        self.running = True
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(self.capture, "control.sock")
        if os.path.exists(path):
            os.unlink(path)
        self.control.bind(path)
        self.control.listen(16)
        self.control.setblocking(False)
        self.selector.register(self.control, selectors.EVENT_READ, ("control-listen", None))

    # Queues and listeners

    def add_queue(self, name, port=0):
        if not QUEUE_NAME.match(name):
            raise ValueError("bad queue name")
        if name in self.queues:
            raise ValueError("queue exists")
        folder = os.path.join(self.capture, name)
        os.makedirs(folder, exist_ok=True)
        queue = Queue(name, folder)
        # Continue numbering after captures left from an earlier queue of the same name.
        for entry in os.listdir(folder):
            match = re.match(r"^(\d{6})-\d+\.bin$", entry)
            if match:
                queue.seq = max(queue.seq, int(match.group(1)))
        queue.port = port
        self.open_listener(queue)
        self.queues[name] = queue
        write_atomically(os.path.join(folder, "port"), "%d\n" % queue.port)
        return queue

    def open_listener(self, queue):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", queue.port))
        listener.listen(64)
        listener.setblocking(False)
        queue.port = listener.getsockname()[1]
        queue.listener = listener
        self.selector.register(listener, selectors.EVENT_READ, ("listen", queue))

    def close_listener(self, queue):
        if queue.listener is not None:
            self.selector.unregister(queue.listener)
            queue.listener.close()
            queue.listener = None

    def remove_queue(self, name):
        queue = self.queues.pop(name, None)
        if queue is None:
            raise ValueError("no such queue")
        self.close_listener(queue)
        for connection in list(queue.connections):
            self.drop(connection)

    def set_mode(self, name, mode):
        queue = self.queues.get(name)
        if queue is None:
            raise ValueError("no such queue")
        if mode not in MODES:
            raise ValueError("bad mode")
        queue.mode = mode
        if mode == "refuse":
            self.close_listener(queue)
        elif queue.listener is None:
            self.open_listener(queue)
        for connection in list(queue.connections):
            if mode == "normal":
                self.resume(connection)
            elif mode == "drop":
                self.drop(connection)
            else:
                self.pause(connection)

    # Data connections

    def accept(self, queue):
        try:
            sock, _ = queue.listener.accept()
        except (BlockingIOError, InterruptedError):
            return
        if queue.mode == "drop":
            reset(sock)
            return
        sock.setblocking(False)
        queue.seq += 1
        connection = Connection(queue, sock, queue.seq, self.printing_job(queue.name))
        queue.connections.append(connection)
        log("%s: connection %d for job %d (%s)" % (queue.name, connection.seq, connection.job,
                                                   queue.mode))
        if queue.mode == "normal":
            self.resume(connection)

    def resume(self, connection):
        if not connection.reading:
            self.selector.register(connection.sock, selectors.EVENT_READ, ("data", connection))
            connection.reading = True

    def pause(self, connection):
        if connection.reading:
            self.selector.unregister(connection.sock)
            connection.reading = False

    def receive(self, connection):
        try:
            data = connection.sock.recv(CHUNK)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            log("%s: connection %d failed: %s" % (connection.queue.name, connection.seq, error))
            self.drop(connection)
            return
        if data:
            connection.file.write(data)
            return
        self.finish(connection)

    def finish(self, connection):
        queue = connection.queue
        connection.file.close()
        final = os.path.join(queue.folder, "%06d-%d.bin" % (connection.seq, connection.job))
        os.rename(connection.part, final)
        log("%s: capture %s, %d bytes" % (queue.name, os.path.basename(final),
                                         os.path.getsize(final)))
        self.pause(connection)
        connection.sock.close()
        queue.connections.remove(connection)

    def drop(self, connection):
        self.pause(connection)
        connection.file.close()
        try:
            os.unlink(connection.part)
        except FileNotFoundError:
            pass
        reset(connection.sock)
        connection.queue.connections.remove(connection)

    def printing_job(self, name):
        """The id of the job the queue is printing, asked of the private CUPS (0 if none)."""
        env = dict(os.environ, LC_ALL="C", LANG="C", CUPS_SERVER=self.cups_server)
        try:
            result = subprocess.run(["lpstat", "-p", name], env=env, capture_output=True,
                                    text=True, timeout=10, check=False)
        except (OSError, subprocess.TimeoutExpired) as error:
            log("%s: lpstat failed: %s" % (name, error))
            return 0
        match = re.search(r"now printing " + re.escape(name) + r"-(\d+)\.", result.stdout)
        return int(match.group(1)) if match else 0

    # Control connections

    def control_accept(self):
        try:
            sock, _ = self.control.accept()
        except (BlockingIOError, InterruptedError):
            return
        sock.setblocking(False)
        self.selector.register(sock, selectors.EVENT_READ, ("control", bytearray()))

    def control_receive(self, sock, buffer):
        try:
            data = sock.recv(4096)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self.selector.unregister(sock)
            sock.close()
            return
        buffer += data
        while b"\n" in buffer:
            line, _, rest = bytes(buffer).partition(b"\n")
            buffer[:] = rest
            reply = self.command(line.decode("utf-8", "replace").split())
            sock.setblocking(True)
            sock.sendall((reply + "\n").encode())
            sock.setblocking(False)

    def command(self, words):
        try:
            if words == ["ping"]:
                return "ok"
            if len(words) == 3 and words[0] == "mode":
                self.set_mode(words[1], words[2])
                return "ok"
            if len(words) in (2, 3) and words[0] == "add":
                queue = self.add_queue(words[1], int(words[2]) if len(words) == 3 else 0)
                return "ok %d" % queue.port
            if len(words) == 2 and words[0] == "remove":
                self.remove_queue(words[1])
                return "ok"
            if len(words) == 2 and words[0] == "mark":
                queue = self.queues.get(words[1])
                if queue is None:
                    raise ValueError("no such queue")
                return "ok %d" % queue.seq
            if words == ["list"]:
                return " ".join(["ok"] + ["%s=%d:%s" % (q.name, q.port, q.mode)
                                          for q in self.queues.values()])
            return "error unknown command"
        except (ValueError, OSError) as error:
            return "error %s" % error

    # Loop

    def run(self):
        while self.running:
            for key, _ in self.selector.select(timeout=1.0):
                kind, data = key.data
                try:
                    self.dispatch(kind, data, key.fileobj)
                except Exception:  # one bad connection must not end the environment
                    log(traceback.format_exc())
                    if kind == "data" and data in data.queue.connections:
                        self.drop(data)
                    elif kind == "control":
                        self.selector.unregister(key.fileobj)
                        key.fileobj.close()

    def dispatch(self, kind, data, fileobj):
        if kind == "listen":
            self.accept(data)
        elif kind == "data":
            self.receive(data)
        elif kind == "control-listen":
            self.control_accept()
        elif kind == "control":
            self.control_receive(fileobj, data)

    def shutdown(self):
        for queue in list(self.queues.values()):
            self.remove_queue(queue.name)
        self.control.close()


def reset(sock):
    """Closes with a TCP reset, so the peer sees the refusal at once."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def write_atomically(path, text):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as file:
        file.write(text)
    os.replace(temporary, path)


def serve(root, queues):
    os.makedirs(os.path.join(root, "capture"), mode=0o700, exist_ok=True)
    server = Server(root, os.path.join(root, "cups", "cups.sock"))

    def stop(_signum, _frame):
        server.running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for name in queues:
        queue = server.add_queue(name)
        log("%s: listening on 127.0.0.1:%d" % (name, queue.port))
    write_atomically(os.path.join(root, "capture", "ready"), "%d\n" % os.getpid())
    try:
        server.run()
    finally:
        server.shutdown()
    return 0


def control(root, words):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    try:
        sock.connect(os.path.join(root, "capture", "control.sock"))
        sock.sendall((" ".join(words) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            data = sock.recv(4096)
            if not data:
                break
            reply += data
    except OSError as error:
        print("error %s" % os.strerror(error.errno or errno.EIO), file=sys.stderr)
        return 1
    finally:
        sock.close()
    text = reply.decode().strip()
    print(text)
    return 0 if text.startswith("ok") else 1


def main(argv):
    if len(argv) >= 3 and argv[1] == "serve":
        return serve(os.path.abspath(argv[2]), argv[3:])
    if len(argv) >= 4 and argv[1] == "ctl":
        return control(os.path.abspath(argv[2]), argv[3:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
